// The path group: POSIX path arithmetic on texts and the user's well-known
// folders. Nothing here touches the file system beyond reading the user's
// folder settings, so a page learns no more than where these folders are.
#include <cstdlib>
#include <fstream>
#include <map>

#include "base/text.hpp"
#include "base/user_dirs.hpp"
#include "framework/app.hpp"
#include "framework/command_args.hpp"
#include "framework/core_commands.hpp"

namespace keltrove::framework {
namespace {

// Works on segments. "." is dropped, ".." removes the previous name, and the result is joined with
// single slashes. For example, "a/./b/../../.." keeps a and b, then the two ".." remove them, and
// the last ".." has nothing to cancel, so the result is "..". Empty input gives ".".
std::string normalize(std::string_view path) {
  if (path.empty()) return ".";
  const bool absolute = path.front() == '/';
  const bool trailing = path.back() == '/';
  std::vector<std::string_view> parts;
  for (const std::string_view part : base::split_non_empty(path, '/')) {
    if (part == ".") continue;
    if (part == "..") {
      // A ".." only cancels a real name, so "../.." keeps both. Above the root of an absolute path
      // it is dropped, so "/.." gives "/".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  // A relative path that cancels out, such as "a/..", becomes ".", and "a/../" becomes "./"
  // because the trailing slash is kept.
  if (out.empty() && !absolute) out = '.';
  if (!out.empty() && trailing) out += '/';
  // With nothing left, an absolute path becomes "/", and "/a/" stays "/a/".
  return absolute ? "/" + out : out;
}

// Empty entries are skipped, so they add no slash, and the joined text is then normalized. For
// example, {"a", "", "../b"} gives "b", and a list of only empty entries gives ".".
std::string join(const std::vector<std::string>& paths) {
  std::string joined;
  for (const auto& p : paths) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  return normalize(joined);
}

// Walks the list from its end, putting each entry in front, and stops once the text starts with
// '/'. For example, {"/x", "y", "/z", "w"} gives "w", then "/z/w", and stops there, so "/x" and
// "y" are never read.
std::string resolve(const std::vector<std::string>& paths) {
  std::string resolved;
  for (auto it = paths.rbegin(); it != paths.rend() && (resolved.empty() || resolved.front() != '/'); ++it) {
    if (it->empty()) continue;
    resolved = resolved.empty() ? *it : *it + "/" + resolved;
  }
  // With no absolute entry, the current directory is put in front. When there are no non-empty
  // entries, the result is the current directory itself.
  if (resolved.empty() || resolved.front() != '/') {
    const std::string cwd = base::current_dir_or_dot().string();
    resolved = resolved.empty() ? cwd : cwd + "/" + resolved;
  }
  std::string out = normalize(resolved);
  // Drops the trailing slash that normalize keeps, but leaves a lone "/".
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// The last segment, without trailing slashes.
std::string_view last_segment(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Only the root is left here (for example from "///"), and it has no name.
  if (path == "/") return "";
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Scans backwards from the end. The first non-slash character marks a name, and the slash found
// before that name ends the parent. For "/a/b/", the trailing '/' is passed over, 'b' starts the
// name, and the '/' at index 2 ends the parent, giving "/a". Index 0 is never examined, so "a"
// gives "." and "/a" gives "/".
std::string dirname(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::size_t end = std::string_view::npos;
  bool in_name = false;
  for (std::size_t i = path.size() - 1; i >= 1; --i) {
    if (path[i] == '/') {
      if (in_name) {
        end = i;
        break;
      }
    } else {
      in_name = true;
    }
  }
  if (end == std::string_view::npos) return rooted ? "/" : ".";
  // Trailing slashes of the parent go too, as with "/a//b".
  while (end > 1 && path[end - 1] == '/') --end;
  return std::string(path.substr(0, end));
}

// From the last dot of the last segment, dot included; none for names that
// only start with a dot (".profile") and for "..".
std::string extname(std::string_view path) {
  // For example, "archive.tar.gz" gives ".gz" and "a." gives ".". ".." has to be tested by name
  // because its last dot is at index 1, not 0.
  const std::string_view name = last_segment(path);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name == "..") return "";
  return std::string(name.substr(dot));
}

std::string basename(std::string_view path, std::string_view ext) {
  std::string_view name = last_segment(path);
  // A suffix that is the whole name stays: the name would vanish.
  if (!ext.empty() && name.size() > ext.size() && name.ends_with(ext)) name.remove_suffix(ext.size());
  return std::string(name);
}

// ----- well-known folders -----

std::optional<std::string> env_path(const char* name) {
  const char* value = std::getenv(name);
  // Relative values are invalid by the base-directory rules and ignored.
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::string(value);
}

std::optional<std::string> home() {
  // An unset or empty HOME counts as unknown; any other value is used as it stands.
  const char* value = std::getenv("HOME");
  if (value == nullptr || value[0] == '\0') return std::nullopt;
  return std::string(value);
}

std::optional<std::string> under_home(const char* env, const char* fallback) { return base::xdg_base_dir(env, fallback); }

std::optional<std::string> config_home() { return base::xdg_config_home(); }
std::optional<std::string> data_home() { return base::xdg_data_home(); }
std::optional<std::string> cache_home() { return base::xdg_cache_home(); }

// A folder of the user's folder settings (XDG_DOWNLOAD_DIR="$HOME/Downloads").
std::optional<std::string> user_dir(const std::string& key) {
  // A configured folder is normalized and loses any trailing slash, so "/h/Music/" becomes
  // "/h/Music". Without a setting, only the desktop falls back, to $HOME/Desktop; every other key
  // is unknown.
  if (auto value = base::xdg_user_dir(key)) {
    std::string dir = normalize(*value);
    if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
  }
  auto h = home();
  if (key == "XDG_DESKTOP_DIR" && h) return *h + "/Desktop";
  return std::nullopt;
}

std::optional<std::string> app_dir(std::optional<std::string> base, const std::string& identifier) {
  // Unknown when the base folder is unknown or the identifier is empty; otherwise the identifier
  // is appended as one more segment.
  if (!base || identifier.empty()) return std::nullopt;
  return *base + "/" + identifier;
}

// Names as pages pass them; nullopt from a lookup: not known on this system.
Result<std::optional<std::string>> base_directory(App& app, std::string_view name) {
  const std::string& id = app.context().identifier;
  using Lookup = std::optional<std::string> (*)(const std::string&);
  // Built once, on the first call. The lambdas capture nothing, so each converts to a Lookup
  // pointer. std::less<> lets find take the string_view without building a string.
  static const std::map<std::string_view, Lookup, std::less<>> table = {
      {"home", [](const std::string&) { return home(); }},
      {"config", [](const std::string&) { return config_home(); }},
      {"data", [](const std::string&) { return data_home(); }},
      {"localData", [](const std::string&) { return data_home(); }},
      {"cache", [](const std::string&) { return cache_home(); }},
      {"runtime", [](const std::string&) { return env_path("XDG_RUNTIME_DIR"); }},
      {"executable", [](const std::string&) { return under_home("XDG_BIN_HOME", ".local/bin"); }},
      {"font",
       [](const std::string&) {
         auto d = data_home();
         return d ? std::optional<std::string>(*d + "/fonts") : std::nullopt;
       }},
      {"temp",
       [](const std::string&) {
         auto t = env_path("TMPDIR");
         // An absolute TMPDIR wins; otherwise the answer is /tmp, so "temp" is always known.
         return t ? t : std::optional<std::string>("/tmp");
       }},
      {"resource",
       [](const std::string&) -> std::optional<std::string> {
         const auto& exe = App::recorded_executable();
         if (!exe) return std::nullopt;
         // The folder of the recorded executable, worked out on the text by dirname above.
         return dirname(*exe);
       }},
      {"appConfig", [](const std::string& i) { return app_dir(config_home(), i); }},
      {"appData", [](const std::string& i) { return app_dir(data_home(), i); }},
      {"appLocalData", [](const std::string& i) { return app_dir(data_home(), i); }},
      {"appCache", [](const std::string& i) { return app_dir(cache_home(), i); }},
      {"appLog",
       [](const std::string& i) {
         // appData and appLocalData share one folder; logs go in a "logs" folder inside it.
         auto d = app_dir(data_home(), i);
         return d ? std::optional<std::string>(*d + "/logs") : std::nullopt;
       }},
      {"audio", [](const std::string&) { return user_dir("XDG_MUSIC_DIR"); }},
      {"desktop", [](const std::string&) { return user_dir("XDG_DESKTOP_DIR"); }},
      {"document", [](const std::string&) { return user_dir("XDG_DOCUMENTS_DIR"); }},
      {"download", [](const std::string&) { return user_dir("XDG_DOWNLOAD_DIR"); }},
      {"picture", [](const std::string&) { return user_dir("XDG_PICTURES_DIR"); }},
      {"public", [](const std::string&) { return user_dir("XDG_PUBLICSHARE_DIR"); }},
      {"template", [](const std::string&) { return user_dir("XDG_TEMPLATES_DIR"); }},
      {"video", [](const std::string&) { return user_dir("XDG_VIDEOS_DIR"); }},
  };
  auto it = table.find(name);
  // An unknown name is an error, which is kept apart from a known name with no folder on this
  // system (nullopt).
  if (it == table.end()) return fail("unknown base directory `" + std::string(name) + "`");
  return it->second(id);
}

// Commands of one `path` argument, and of one `paths` list.
using OnePath = Json (*)(std::string_view);
using PathList = std::string (*)(const std::vector<std::string>&);

}  // namespace

void register_path_commands(App& app) {
  // Each pair becomes one command reading a single "path" text. The name points to a string
  // literal, so capturing the pointer by value stays valid after this function returns.
  const std::pair<const char*, OnePath> one_path[] = {
      {"normalize", [](std::string_view p) { return Json(normalize(p)); }},
      {"dirname", [](std::string_view p) { return Json(dirname(p)); }},
      {"extname", [](std::string_view p) { return Json(extname(p)); }},
      {"is_absolute", [](std::string_view p) { return Json(!p.empty() && p.front() == '/'); }},
  };
  for (const auto& [name, op] : one_path) {
    app.register_plugin_command("path", name, [name, op](App&, Window&, const Json& a) -> Result<Json> {
      auto path = args::Reader(name, a).text("path");
      if (!path) return std::unexpected(path.error());
      return op(*path);
    });
  }
  // Both take a "paths" list of texts and return one string.
  const std::pair<const char*, PathList> path_lists[] = {{"join", join}, {"resolve", resolve}};
  for (const auto& [name, op] : path_lists) {
    app.register_plugin_command("path", name, [name, op](App&, Window&, const Json& a) -> Result<Json> {
      auto paths = args::Reader(name, a).texts("paths");
      if (!paths) return std::unexpected(paths.error());
      return Json(op(*paths));
    });
  }
  app.register_plugin_command("path", "basename", [](App&, Window&, const Json& a) -> Result<Json> {
    args::Reader reader("basename", a);
    auto path = reader.text("path");
    if (!path) return std::unexpected(path.error());
    auto ext = reader.optional_text("ext");
    if (!ext) return std::unexpected(ext.error());
    // A missing "ext" becomes the empty suffix, so nothing is removed.
    return Json(basename(*path, ext->value_or("")));
  });
  app.register_plugin_command("path", "resolve_directory", [](App& a, Window&, const Json& args) -> Result<Json> {
    args::Reader reader("resolve_directory", args);
    auto name = reader.text("directory");
    if (!name) return std::unexpected(name.error());
    auto path = reader.optional_text("path");
    if (!path) return std::unexpected(path.error());
    auto folder = base_directory(a, *name);
    // An unknown folder name is reported as an invalid "directory" argument.
    if (!folder) return fail(reader.invalid("directory", folder.error()));
    if (!*folder) return fail("The " + *name + " folder is not known on this system.");
    // The optional path is joined and normalized under the folder, so its "." and ".." segments
    // are applied to the result. For example, path "notes/a.txt" under the folder "/h/Documents"
    // gives "/h/Documents/notes/a.txt".
    return Json(join({**folder, path->value_or("")}));
  });
}

}  // namespace keltrove::framework
