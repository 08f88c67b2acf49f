/*
 * Picks a screen for a point or a rectangle, and turns a list of monitors into JSON and back. Both
 * pickers hand out a copy, or nothing for an empty list. Reading goes down from the list to an
 * entry, its rectangles and their integers; the first failure ends it, and its error gains the
 * place on the way up. Writing sets every member that reading knows, so a written list is read
 * back without defaults.
 */
#include "platform/framework/monitor.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ubo::platform {

std::vector<Monitor> default_monitors() {
  return {Monitor{"DISPLAY1", {{0, 0}, {1920, 1080}}, {{0, 0}, {1920, 1040}}, 1.0}};
}

std::optional<Monitor> monitor_holding(const std::vector<Monitor>& monitors, std::int64_t x,
                                       std::int64_t y) {
  // Where screens overlap, the first in the list wins. With screens 1920 wide at x 0 and x 1920, x
  // 1920 is on the second.
  for (const auto& m : monitors)
    if (m.bounds.holds(x, y)) return m;
  // Must come before front(), which is undefined on an empty vector.
  if (monitors.empty()) return std::nullopt;
  return monitors.front();
}

std::optional<Monitor> monitor_nearest(const std::vector<Monitor>& monitors,
                                       const PhysicalRect& rect) {
  // Edges in 64 bits: a rectangle near the 32-bit limits has far edges beyond them.
  auto span = [](std::int64_t a0, std::int64_t a1, std::int64_t b0, std::int64_t b1) {
    // The shared length of two intervals: 0..100 and 60..200 share 40. The floor of 0 matters, as
    // two negative lengths would multiply to a positive area for a screen that lies off
    // diagonally.
    return std::max<std::int64_t>(0, std::min(a1, b1) - std::max(a0, b0));
  };
  auto gap = [](std::int64_t a0, std::int64_t a1, std::int64_t b0, std::int64_t b1) {
    // The empty stretch between two intervals, whichever comes first: 0..100 and 150..200 are 50
    // apart. It is 0 when they touch or overlap.
    return std::max<std::int64_t>({0, b0 - a1, a0 - b1});
  };
  const std::int64_t rx0 = rect.position.x, ry0 = rect.position.y;
  const std::int64_t rx1 = rx0 + rect.size.width, ry1 = ry0 + rect.size.height;
  const Monitor* best = nullptr;
  std::int64_t best_area = 0;
  for (const auto& m : monitors) {
    const std::int64_t mx0 = m.bounds.position.x, my0 = m.bounds.position.y;
    const std::int64_t area = span(rx0, rx1, mx0, mx0 + m.bounds.size.width) *
                              span(ry0, ry1, my0, my0 + m.bounds.size.height);
    // An area of 0 never wins, so a rectangle that only touches screens, or is itself empty, goes
    // on to the distances below.
    if (area > best_area) {
      best = &m;
      best_area = area;
    }
  }
  if (best) return *best;
  double best_distance = std::numeric_limits<double>::infinity();
  for (const auto& m : monitors) {
    const std::int64_t mx0 = m.bounds.position.x, my0 = m.bounds.position.y;
    const double dx = static_cast<double>(gap(rx0, rx1, mx0, mx0 + m.bounds.size.width));
    const double dy = static_cast<double>(gap(ry0, ry1, my0, my0 + m.bounds.size.height));
    // Doubles, because a gap can come near 2^32 and its square would not fit a signed 64-bit
    // integer. Only the order counts, so no root is taken: gaps of 30 and 40 give 2500.
    const double distance = dx * dx + dy * dy;
    if (distance < best_distance) {
      best = &m;
      best_distance = distance;
    }
  }
  // Every finite distance beats the infinite start, so this is reached only without monitors.
  if (!best) return std::nullopt;
  return *best;
}

Result<std::int64_t> integer_in(const json::Value& obj, std::string_view key, std::int64_t low,
                                std::int64_t high) {
  const json::Value* v = obj.find(key);
  if (!v || !v->is_integer()) return fail("missing integer `{}`", key);
  if (v->type() == json::Type::unsigned_integer) {
    // Compared before the cast: a value past the signed 64-bit maximum would turn negative if cast
    // first and slip under the limit.
    if (v->as_unsigned() > static_cast<std::uint64_t>(high))
      return fail("`{}` out of range {}..{}", key, low, high);
    return static_cast<std::int64_t>(v->as_unsigned());
  }
  if (v->as_negative() < low || v->as_negative() > high)
    return fail("`{}` out of range {}..{}", key, low, high);
  return v->as_negative();
}

namespace {

Result<PhysicalRect> rect_from_json(const json::Value& obj) {
  // These limits are what makes the narrowing casts at the end lossless; a width of -1 is refused
  // instead of wrapping round.
  constexpr std::int64_t coord_low = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t coord_high = std::numeric_limits<std::int32_t>::max();
  constexpr std::int64_t size_high = std::numeric_limits<std::uint32_t>::max();
  UBO_ASSIGN_OR_RETURN(auto x, integer_in(obj, "x", coord_low, coord_high));
  UBO_ASSIGN_OR_RETURN(auto y, integer_in(obj, "y", coord_low, coord_high));
  UBO_ASSIGN_OR_RETURN(auto width, integer_in(obj, "width", 0, size_high));
  UBO_ASSIGN_OR_RETURN(auto height, integer_in(obj, "height", 0, size_high));
  return PhysicalRect{{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)},
                      {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)}};
}

// The result must stay an object, since monitors_to_json adds further members to it.
json::Value rect_to_json(const PhysicalRect& r) {
  json::Object o;
  o.set("x", json::Value(static_cast<std::int64_t>(r.position.x)));
  o.set("y", json::Value(static_cast<std::int64_t>(r.position.y)));
  o.set("width", json::Value(static_cast<std::uint64_t>(r.size.width)));
  o.set("height", json::Value(static_cast<std::uint64_t>(r.size.height)));
  return json::Value(std::move(o));
}

Result<Monitor> monitor_from_json(const json::Value& entry, std::size_t index) {
  if (!entry.is_object()) return Error{"not an object"};
  Monitor m;
  const json::Value* name = entry.find("name");
  if (name && !name->is_string()) return Error{"`name` must be a string"};
  // Names count from 1, while the index in error messages counts from 0: an unnamed first entry is
  // DISPLAY1 but fails as "monitor 0".
  m.name = name ? name->as_string() : fmt::format("DISPLAY{}", index + 1);
  UBO_ASSIGN_OR_RETURN(auto bounds, rect_from_json(entry));
  m.bounds = bounds;
  m.work_area = m.bounds;
  if (const json::Value* area = entry.find("workArea")) {
    if (!area->is_object()) return Error{"`workArea` must be an object"};
    auto rect = rect_from_json(*area);
    // Wrapped by hand to tell the two rectangles apart, as in "monitor 1: workArea: missing
    // integer `x`".
    if (!rect) return fail("workArea: {}", rect.error());
    m.work_area = *rect;
  }
  if (const json::Value* scale = entry.find("scale")) {
    if (!scale->is_number() || !std::isfinite(scale->to_double()) || scale->to_double() <= 0)
      return Error{"`scale` must be a positive number"};
    m.scale_factor = scale->to_double();
  }
  return m;
}

}  // namespace

// All or nothing: one bad entry refuses the whole list, while an empty array gives an empty list.
Result<std::vector<Monitor>> monitors_from_json(const json::Value& list) {
  if (!list.is_array()) return Error{"missing array `monitors`"};
  std::vector<Monitor> out;
  for (std::size_t i = 0; i < list.as_array().size(); ++i) {
    auto m = monitor_from_json(list.as_array()[i], i);
    if (!m) return fail("monitor {}: {}", i, m.error());
    out.push_back(std::move(*m));
  }
  return out;
}

json::Value monitors_to_json(const std::vector<Monitor>& monitors) {
  json::Array out;
  for (const auto& m : monitors) {
    json::Value entry = rect_to_json(m.bounds);
    entry.as_object().set("name", json::Value(m.name));
    entry.as_object().set("workArea", rect_to_json(m.work_area));
    entry.as_object().set("scale", json::Value(m.scale_factor));
    out.push_back(std::move(entry));
  }
  return json::Value(std::move(out));
}

}  // namespace ubo::platform
