// The web interface's files, served from the tree built into the program,
// with a single-page fallback for every other plain path.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "assets/assets.hpp"
#include "http/http.hpp"
#include "util/result.hpp"

namespace kivo::api {

// A read-only file tree over embedded files; folders are implied by names.
class UiTree {
 public:
  enum class Kind { Missing, File, Directory };
  struct Entry {
    Kind kind = Kind::Missing;
    std::string_view data;  // a file's bytes
  };

  // Fails when the tree has no index.html at its root: the interface could
  // not be served at all.
  static util::Result<std::shared_ptr<const UiTree>> open(std::vector<assets::File> files);

  // `name` is "/"-separated and relative; "" is the root. A name with an
  // empty, "." or ".." element fails ("open <name>: invalid argument"). A
  // name that runs through a file is Missing.
  util::Result<Entry> lookup(std::string_view name) const;

  // The file of that exact name with its encoded forms and tag, or null.
  const assets::File* file(std::string_view name) const;

 private:
  std::vector<assets::File> files_;  // sorted by name
};

// The handler for GET requests outside the API: files of the tree by their
// raw target; the interface's index.html for the other plain paths. Each
// answer carries the file's entity tag (304 for a matching If-None-Match)
// and the smallest form that the request's Accept-Encoding takes.
http::Handler staticHandler(std::shared_ptr<const UiTree> tree);

// Content type for a file name, by its extension ("" when unknown).
std::string_view contentTypeFor(std::string_view name);

}  // namespace kivo::api
