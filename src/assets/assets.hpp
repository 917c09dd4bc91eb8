// The files of the web interface, built into the program.
#pragma once

#include <string_view>
#include <vector>

namespace kivo::assets {

struct File {
  std::string_view name;  // relative path, "/"-separated: "index.html", "assets/app.js"
  std::string_view data;
};

// Every embedded file, sorted by name.
const std::vector<File>& files();

}  // namespace kivo::assets
