#pragma once
// The one channel through which a page call is answered. Move-only, usable
// once, from any thread. A responder dropped unused answers nothing; that is
// how a process that ends mid-command (restart) leaves the page's call pending.
#include <functional>
#include <memory>
#include <string>

#include "framework/types.hpp"

namespace keltrove::framework {

class Responder {
 public:
  // `deliver(ok, json_text)`: ok=false means the text is a rejection value (a JSON string).
  using Deliver = std::function<void(bool ok, std::string json_text)>;

  Responder() = default;
  explicit Responder(Deliver deliver);
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&&) noexcept = default;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  void resolve(const Json& value);
  // Resolves with an already serialised JSON text.
  void resolve_json_text(std::string json_text);
  void reject(const std::string& text);
  bool valid() const { return deliver_ != nullptr; }

 private:
  std::unique_ptr<Deliver> deliver_;
};

}  // namespace keltrove::framework
