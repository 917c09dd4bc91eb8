// The packing of the store's blobs: unsigned LEB128 numbers, one after the
// other. A sample, an hour and a total each pack all the series (or hosts)
// of one row this way, which keeps a year of a hundred products a few
// megabytes where a row per value would take ten times that.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kivo::store {

inline void putVarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Reads one value; false at the end or on a cut-off value.
inline bool getVarint(std::string_view& in, std::uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64 && !in.empty(); shift += 7) {
    const auto b = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    v |= std::uint64_t{b & 0x7fu} << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

// A count from the report as the blobs hold it: below zero is none.
inline std::uint64_t nonNegative(std::int64_t v) {
  return v < 0 ? 0 : static_cast<std::uint64_t>(v);
}

}  // namespace kivo::store
