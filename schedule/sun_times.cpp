#include "sun_times.h"

#include <cmath>
#include <numbers>

namespace schedule {

namespace {

constexpr double kUnixEpoch = 2440587.5;  // the Julian date of 1970-01-01 00:00 UTC

double Radians(double degrees) { return degrees * std::numbers::pi / 180.0; }
double Degrees(double radians) { return radians * 180.0 / std::numbers::pi; }

struct SunPosition {
  double declination;     // radians
  double equationOfTime;  // minutes
};

SunPosition PositionAt(double julian) {
  const double t = (julian - 2451545.0) / 36525.0;  // Julian centuries from J2000
  const double meanLongitude = Radians(std::fmod(280.46646 + t * (36000.76983 + t * 0.0003032), 360.0));
  const double anomaly = Radians(357.52911 + t * (35999.05029 - 0.0001537 * t));
  const double eccentricity = 0.016708634 - t * (0.000042037 + 0.0000001267 * t);
  const double centre = std::sin(anomaly) * (1.914602 - t * (0.004817 + 0.000014 * t)) +
                        std::sin(2 * anomaly) * (0.019993 - 0.000101 * t) + std::sin(3 * anomaly) * 0.000289;
  const double node = Radians(125.04 - 1934.136 * t);
  const double apparent = Degrees(meanLongitude) + centre - 0.00569 - 0.00478 * std::sin(node);
  const double meanObliquity = 23.0 + (26.0 + (21.448 - t * (46.815 + t * (0.00059 - t * 0.001813))) / 60.0) / 60.0;
  const double obliquity = Radians(meanObliquity + 0.00256 * std::cos(node));
  const double y = std::pow(std::tan(obliquity / 2), 2);
  const double equation = y * std::sin(2 * meanLongitude) - 2 * eccentricity * std::sin(anomaly) +
                          4 * eccentricity * y * std::sin(anomaly) * std::cos(2 * meanLongitude) -
                          0.5 * y * y * std::sin(4 * meanLongitude) -
                          1.25 * eccentricity * eccentricity * std::sin(2 * anomaly);
  return {std::asin(std::sin(obliquity) * std::sin(Radians(apparent))), 4 * Degrees(equation)};
}

// The cosine of the hour angle at which the sun's centre is 0.833 degrees
// below the horizon: beyond -1 it never sets, beyond 1 it never rises.
double HourAngleCosine(double latitude, double declination) {
  const double phi = Radians(latitude);
  return std::cos(Radians(90.833)) / (std::cos(phi) * std::cos(declination)) - std::tan(phi) * std::tan(declination);
}

// Minutes after the day's 00:00 UTC of the rise (sign -1) or set (+1), the
// sun's position taken at `julian`; nothing when it does not happen.
std::optional<double> EventMinutes(double julian, double latitude, double longitude, int sign) {
  const SunPosition sun = PositionAt(julian);
  const double cosine = HourAngleCosine(latitude, sun.declination);
  if (cosine < -1.0 || cosine > 1.0) return std::nullopt;
  const double noon = 720.0 - 4.0 * longitude - sun.equationOfTime;
  return noon + sign * 4.0 * Degrees(std::acos(cosine));
}

}  // namespace

SunDay SunTimes(date::year_month_day day, double latitude, double longitude) {
  const double midnight = static_cast<double>(date::sys_days{day}.time_since_epoch().count()) + kUnixEpoch;
  SunDay sun;
  const double noon = midnight + 0.5 - longitude / 360.0;
  const double cosine = HourAngleCosine(latitude, PositionAt(noon).declination);
  if (cosine < -1.0 || cosine > 1.0) {
    sun.polarDay = cosine < -1.0;
    return sun;
  }
  // Once with the sun as at noon, then again with it as at the event.
  const auto at = [&](int sign) -> std::optional<std::chrono::sys_seconds> {
    std::optional<double> minutes = EventMinutes(noon, latitude, longitude, sign);
    if (minutes) minutes = EventMinutes(midnight + *minutes / 1440.0, latitude, longitude, sign);
    if (!minutes) return std::nullopt;
    const double unix = (midnight - kUnixEpoch) * 86400.0 + *minutes * 60.0;
    return std::chrono::sys_seconds(std::chrono::seconds(std::llround(unix)));
  };
  sun.rise = at(-1);
  sun.set = at(1);
  return sun;
}

}  // namespace schedule
