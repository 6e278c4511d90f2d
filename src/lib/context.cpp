// The application context as the framework takes it.
#include <memory>

#include "base/identity.hpp"
#include "config/app_context.hpp"
#include "lib/startup.hpp"

namespace keltrove::lib {

std::expected<framework::Context, std::string> default_context() {
  // A context that cannot be built stops here, and its error text is returned unchanged.
  auto built = config::app_context_thread_body(config::embedded_page_table());
  if (!built) return std::unexpected(built.error());
  // Held through a shared pointer so that the three callbacks below can each keep the context
  // alive after this function returns.
  auto context = std::make_shared<const config::AppContext>(std::move(*built));

  framework::Context out;
  out.product_name = context->product_name();
  out.version = context->version();
  out.identifier = context->identifier();
  out.bundle_type = std::string(identity::kPackageFormat);
  const auto& icon = context->default_window_icon();
  // The pixels are copied into the framework's own byte type, so the framework never holds the
  // config icon.
  out.default_icon = framework::Icon{framework::Bytes(icon.rgba.begin(), icon.rgba.end()), icon.width, icon.height};
  out.serve_asset = [context](std::string_view path) -> std::optional<framework::Asset> {
    auto page = context->serve(path);
    if (!page) return std::nullopt;
    return framework::Asset{std::move(page->key), std::move(page->bytes)};
  };
  out.check_access = [context](const framework::AccessRequest& request) {
    // The window label fills two fields of the question.
    config::AccessRequest question{request.key, request.window_label, request.window_label, request.local,
                                   request.page_url};
    auto granted = config::check_access(context->access_control(), question);
    framework::AccessDecision decision;
    // On refusal only the refusal text is set and no entries are listed.
    if (!granted) {
      decision.refusal = granted.error();
      return decision;
    }
    decision.allowed = true;
    // Each granted entry adds one "main-remote" name, and the entry itself is never read, so only
    // the number of granted entries matters.
    for (const auto* entry : granted->entries) {
      (void)entry;
      decision.entries.emplace_back("main-remote");
    }
    return decision;
  };
  out.grants_page = [context](const framework::AccessRequest& request) {
    config::AccessRequest question{request.key, request.window_label, request.window_label, request.local,
                                   request.page_url};
    // Asks the same question as check_access, but through grants_page.
    return config::grants_page(context->access_control(), question);
  };
  return out;
}

}  // namespace keltrove::lib
