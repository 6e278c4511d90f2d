// Command arguments: any JSON argument object goes through the framework's
// argument readers and the sync and drive payload records without a crash,
// and every refusal carries a text.
#include <string>

#include "framework/command_args.hpp"
#include "fuzz_support.hpp"
#include "lib/payloads.hpp"

namespace {

template <typename T>
void expect_text_on_error(const T& result) {
  if (!result) keltrove::fuzz::check(!result.error().empty(), "a refusal carries a text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  using namespace keltrove;
  const auto args = base::OrderedJson::parse(fuzz::as_text(data, size), nullptr, false);
  if (args.is_discarded()) return 0;

  const framework::args::Reader reader("fuzz_command", args);
  for (const char* key : {"path", "label", "paths", "count", "offset", "payload", "value"}) {
    expect_text_on_error(reader.text(key));
    expect_text_on_error(reader.optional_text(key));
    expect_text_on_error(reader.texts(key));
    expect_text_on_error(reader.count(key, 65535));
    expect_text_on_error(reader.count(key, UINT64_MAX));
    expect_text_on_error(reader.integer(key));
    (void)reader.optional(key);
  }

  // The payload records read the argument `payload`, or the whole value.
  const auto payload = args.is_object() && args.contains("payload") ? args["payload"] : args;
  expect_text_on_error(lib::read_sync_start_payload(payload));
  expect_text_on_error(lib::read_sync_now_payload(payload));
  expect_text_on_error(lib::read_drive_start_payload(payload));
  expect_text_on_error(lib::read_text(payload));
  expect_text_on_error(lib::read_switch(payload));
  expect_text_on_error(lib::read_count(payload));
  return 0;
}
