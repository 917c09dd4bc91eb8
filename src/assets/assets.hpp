// The files of the web interface, built into the program.
#pragma once

#include <string_view>
#include <vector>

namespace kivo::assets {

struct File {
  std::string_view name;  // relative path, "/"-separated: "index.html", "assets/app.js"
  std::string_view data;
  // The quoted entity tag of `data`, from its digest at build time; empty
  // when unknown.
  std::string_view etag = {};
  // `data` compressed at build time; empty when the file has no such form
  // (already compressed formats, or too small to gain).
  std::string_view gzip = {};
  std::string_view brotli = {};
};

// Every embedded file, sorted by name.
const std::vector<File>& files();

}  // namespace kivo::assets
