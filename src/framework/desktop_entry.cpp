/*
 * Builds desktop entry values. exec_line joins the executable and its arguments with single
 * spaces, passing each through exec_arg. exec_arg quotes a word only when needs_quotes finds a
 * reserved character, and it doubles every percent sign. escape_value writes backslash, line
 * break, tab and return as two-character escapes and copies all other bytes unchanged.
 */
#include "framework/desktop_entry.hpp"

namespace keltrove::framework::desktop_entry {
namespace {

// Characters that make an Exec argument need quotes.
bool needs_quotes(const std::string& arg) {
  // An empty argument must still stay one word on the Exec line, so it is written as a pair of
  // quotes.
  if (arg.empty()) return true;
  for (char c : arg) {
    switch (c) {
      case ' ': case '\t': case '\n': case '"': case '\'': case '\\': case '>': case '<': case '~': case '|':
      case '&': case ';': case '$': case '*': case '?': case '#': case '(': case ')': case '`':
        return true;
      default:
        break;
    }
  }
  return false;
}

// Inside the quotes `"`, `` ` ``, `$` and `\` take a backslash.
std::string exec_arg(const std::string& arg) {
  const bool quote = needs_quotes(arg);
  std::string out = quote ? "\"" : "";
  for (char c : arg) {
    // For example, x$y needs quotes and becomes "x\$y", while a plain word such as run is copied
    // bare.
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    // This runs whether or not the word is quoted, so 50% becomes 50%%.
    if (c == '%') out += '%';
    out += c;
  }
  if (quote) out += '"';
  return out;
}

}  // namespace

std::string exec_line(const std::string& executable, const std::vector<std::string>& args) {
  std::string exec = exec_arg(executable);
  for (const auto& a : args) {
    exec += ' ';
    exec += exec_arg(a);
  }
  return exec;
}

std::string escape_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace keltrove::framework::desktop_entry
