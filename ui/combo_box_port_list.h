// The port selector as the port scan fills it: entries appended in order,
// selection set from code (which runs no change handler).
#pragma once

#include "port_scan.h"

#include <QComboBox>

class ComboBoxPortList final : public relay::PortListSink {
 public:
  explicit ComboBoxPortList(QComboBox& box) : box_(box) {}
  void AddItem(const std::string& text) override {
    box_.addItem(QString::fromStdString(text));
  }
  void SetItemIndex(int index) override {
    if (index < box_.count()) box_.setCurrentIndex(index);
  }

 private:
  QComboBox& box_;
};
