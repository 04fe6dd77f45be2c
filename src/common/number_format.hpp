// Numbers in message texts: integers in plain decimal, doubles in the
// shortest decimal that reads back to the same value, never with an exponent.
#pragma once

#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <array>
#include <string>
#include <string_view>

namespace common {

template <std::integral T>
std::string format_number(T value) {
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, res.ptr);
}

inline std::string format_number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // Shortest round-trip digits come from the scientific form; they are then
  // written out in plain positional notation, padded with zeros.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits += c;
  int exponent = 0;
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+'), sci.data() + sci.size(),
                  exponent);
  // value = 0.d1d2d3... x 10^(exponent + 1)
  const long point = static_cast<long>(exponent) + 1;
  const long n = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point), std::string::npos);
  }
  return out;
}

/// Fills each "{}" of a template, in order, with the given texts.
template <class... Args>
std::string fill(std::string_view templ, const Args&... args) {
  const std::array<std::string, sizeof...(Args)> parts{std::string(args)...};
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < templ.size(); ++i) {
    if (templ[i] == '{' && i + 1 < templ.size() && templ[i + 1] == '}' &&
        next < sizeof...(Args)) {
      out += parts[next++];
      ++i;
    } else {
      out += templ[i];
    }
  }
  return out;
}

}  // namespace common
