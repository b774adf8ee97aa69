// The application's standard error display: a message box with an exception's
// message. Tests may swap the display for one that records.
#pragma once

#include <QString>

#include <functional>

using ErrorDisplay = std::function<void(const QString& message)>;

void ShowErrorMessage(const QString& message);
// Makes `display` the one ShowErrorMessage uses (empty: the message box) and
// returns the previous one.
ErrorDisplay SetErrorDisplay(ErrorDisplay display);

// Runs `step`; an exception that escapes it is shown and swallowed.
void RunShowingExceptions(const std::function<void()>& step);
