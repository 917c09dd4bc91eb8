#include "api/static_files.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace kivo::api {

namespace {

bool cleanName(std::string_view name) {
  if (name.empty()) return true;  // the root
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = name.find('/', start);
    const std::string_view elem = name.substr(start, slash - start);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path with its percent-escapes decoded; a broken escape is kept as it
// stands (the HTTP layer refuses such targets before they get here).
std::string decodePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size()) {
      const int hi = hexValue(path[i + 1]), lo = hexValue(path[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += path[i];
  }
  return out;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Build tools name their output "<name>-<8 character hash>.<ext>": such a
// file never changes under its name, so browsers may keep it for good. A
// hash of only lower-case letters would be indistinguishable from a word
// ("inter-variable"), so at least one other character is required.
bool contentHashed(std::string_view name) {
  if (!name.starts_with("assets/")) return false;
  const std::size_t slash = name.rfind('/');
  std::string_view stem = name.substr(slash + 1);
  const std::size_t dot = stem.rfind('.');
  if (dot == std::string_view::npos) return false;
  stem = stem.substr(0, dot);
  if (stem.size() < 10 || stem[stem.size() - 9] != '-') return false;
  bool wordLike = true;
  for (char c : stem.substr(stem.size() - 8)) {
    const bool lower = c >= 'a' && c <= 'z';
    const bool other = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!lower && !other) return false;
    if (other) wordLike = false;
  }
  return !wordLike;
}

void serveFile(std::string_view name, std::string_view data, Response& res) {
  const std::string_view type = contentTypeFor(name);
  res.setHeader("Content-Type", type.empty() ? sniffContentType(data) : std::string(type));
  if (name == "index.html")
    res.setHeader("Cache-Control", "no-cache");
  else if (contentHashed(name))
    res.setHeader("Cache-Control", "public, max-age=31536000, immutable");
  res.status = 200;
  res.fixedBody = data;
}

}  // namespace

std::string_view contentTypeFor(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".ico", "image/x-icon"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
  }};
  const std::size_t slash = name.rfind('/');
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  const std::string_view ext = name.substr(dot);
  for (const auto& [e, type] : kTypes) {
    if (e.size() != ext.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < e.size() && same; ++i)
      same = e[i] == (ext[i] >= 'A' && ext[i] <= 'Z' ? ext[i] - 'A' + 'a' : ext[i]);
    if (same) return type;
  }
  return {};
}

Result<std::shared_ptr<const UiTree>> UiTree::open(std::vector<assets::File> files) {
  std::sort(files.begin(), files.end(),
            [](const assets::File& a, const assets::File& b) { return a.name < b.name; });
  auto tree = std::make_shared<UiTree>();
  tree->files_ = std::move(files);
  auto index = tree->lookup("index.html");
  if (!index || index->kind != Kind::File)
    return Error("open index.html: file does not exist", ErrorKind::NotFound);
  return std::shared_ptr<const UiTree>(std::move(tree));
}

Result<UiTree::Entry> UiTree::lookup(std::string_view name) const {
  if (!cleanName(name)) return Error("open " + std::string(name) + ": invalid argument");
  if (name.empty()) return Entry{Kind::Directory, {}};
  const auto it =
      std::lower_bound(files_.begin(), files_.end(), name,
                       [](const assets::File& f, std::string_view n) { return f.name < n; });
  if (it != files_.end() && it->name == name) return Entry{Kind::File, it->data};
  // A folder is the common prefix of the files below it; "/" sorts right
  // after the name, so the first file at or after name + "/" decides.
  std::string below(name);
  below += '/';
  const auto sub =
      std::lower_bound(it, files_.end(), std::string_view(below),
                       [](const assets::File& f, std::string_view n) { return f.name < n; });
  if (sub != files_.end() && sub->name.starts_with(below)) return Entry{Kind::Directory, {}};
  return Entry{};
}

Handler staticHandler(std::shared_ptr<const UiTree> tree) {
  return [tree = std::move(tree)](Request& req, Response& res) {
    std::string_view name = req.target;
    if (name.starts_with('/')) name.remove_prefix(1);
    auto entry = tree->lookup(name);
    if (!entry) {
      res.error(500, entry.error().message());
      return;
    }
    if (entry->kind == UiTree::Kind::File) {
      if (endsWith(req.path, "/index.html")) {
        res.status = 301;
        res.setHeader("Location", "./");
        return;
      }
      serveFile(name, entry->data, res);
      return;
    }
    // Single-page fallback: only a plain path (no query, no escapes) gets
    // the interface; the interface's own router reads the path.
    if (decodePath(req.path) != req.target) {
      res.error(404, "404 page not found");
      return;
    }
    auto index = tree->lookup("index.html");
    serveFile("index.html", index->data, res);
  };
}

}  // namespace kivo::api
