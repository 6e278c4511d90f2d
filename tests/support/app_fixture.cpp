/*
 * Builds a headless app with dialogs, notifications, autostart, the program's three states and the
 * command dispatcher, then sends page calls through the headless backend the way a page would.
 */
#include "support/app_fixture.hpp"

#include "lib/dispatcher.hpp"

namespace keltrove::testing {

AppFixture::AppFixture(lib::ClientPreferences preferences, std::optional<std::string> legacy_secret,
                       std::optional<framework::Context> context) {
  auto backend = std::make_unique<framework::headless::HeadlessBackend>();
  // The raw pointer is taken before the backend is moved into the builder, since the unique
  // pointer is empty after the move.
  backend_ = backend.get();
  framework::Builder builder(std::move(backend));
  builder.dialogs()
      .notifications()
      .autostart(framework::AutostartOptions{})
      .manage(std::make_shared<lib::AppState>(std::move(legacy_secret), std::move(preferences)))
      .manage(std::make_shared<lib::TrayNoticeState>())
      .manage(std::make_shared<lib::DriveState>())
      .invoke_handler(lib::dispatch_command);
  framework::Context ctx;
  if (context) {
    ctx = std::move(*context);
  } else {
    ctx.product_name = "Keltrove";
    ctx.version = "1.1.3";
    ctx.identifier = "com.keltrove.desktop.test";
    // The default context lets every access check pass and every page be granted.
    ctx.check_access = [](const framework::AccessRequest&) { return framework::AccessDecision{true, {}, {}}; };
    ctx.grants_page = [](const framework::AccessRequest&) { return true; };
  }
  auto built = builder.build(std::move(ctx));
  // A failed build throws with the builder's error text.
  if (!built) throw std::runtime_error(built.error());
  app_ = std::move(*built);
}

Answer AppFixture::call(const std::string& command, framework::Body body, const std::string& page_url) {
  auto reply = backend_->invoke("main", page_url, command, std::move(body));
  Answer answer;
  // Only a settled reply is parsed; an unsettled one leaves ok false and a null value.
  answer.settled = backend_->wait(reply);
  if (answer.settled) {
    answer.ok = reply->ok;
    answer.value = nlohmann::json::parse(reply->json);
  }
  return answer;
}

std::string AppFixture::call_text(const std::string& command, framework::Body body) {
  // The same call from the default page, but the reply text is returned as is, without parsing.
  auto reply = backend_->invoke("main", "trellis://localhost/index.html", command, std::move(body));
  backend_->wait(reply);
  return reply->json;
}

}  // namespace keltrove::testing
