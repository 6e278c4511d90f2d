/*
 * Checks that the application context built from the embedded page table reports the expected
 * identity, configuration, pages, access rules and default window icon, and that semantic versions
 * parse and are rejected as they should be. Every test builds a fresh context through built(),
 * which runs app_context_thread_body over embedded_page_table(). The icon test compares the
 * context's pixels with config/icons/icon.ico on disk. It reads the ICO directory by hand and
 * decodes each embedded PNG with libpng's simplified API.
 */
#include <gtest/gtest.h>
#include <png.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/build_config.hpp"
#include "config/app_context.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace keltrove::config;

namespace {

// Icon paths listed in bundle.icons are relative to this directory, which is found from the source
// tree.
const fs::path kConfigDir = fs::path(KT_SOURCE_DIR) / "config";

AppContext built() {
  auto ctx = app_context_thread_body(embedded_page_table());
  // The error text is streamed into the expectation, so a failed build shows its cause in the test
  // output.
  EXPECT_TRUE(ctx.has_value()) << (ctx ? "" : ctx.error());
  return std::move(*ctx);
}

// libpng's own reading of a PNG as 8-bit RGBA.
std::vector<std::uint8_t> decode_png(const std::string& bytes, std::uint32_t& width, std::uint32_t& height) {
  // The version field must be set before begin_read. The format is set only after the header is
  // read, so finish_read converts the image to RGBA.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return {};
  image.format = PNG_FORMAT_RGBA;
  // A row stride of 0 means tightly packed rows, so a 32x32 image needs 32*32*4 = 4096 bytes. On
  // failure the result is empty and width and height are left as they were.
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return {};
  width = image.width;
  height = image.height;
  return pixels;
}

// Reads four bytes as a little-endian value, and the caller must keep at+3 inside b. For example,
// bytes 00 00 20 00 give 0x00200000, and shifting that right by 16 gives 32.
std::uint32_t le32(const std::string& b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

}  // namespace

TEST(ConfigAppContext, IdentityAndPackageInformation) {
  const AppContext ctx = built();
  EXPECT_EQ(ctx.product_name(), "Keltrove");
  EXPECT_EQ(ctx.version(), "1.1.3");
  EXPECT_EQ(ctx.identifier(), keltrove::build::kAppIdentifier);
  const PackageInfo& pkg = ctx.package_info();
  // A plain release has an empty pre-release part and an empty build part.
  EXPECT_EQ(pkg.version, (SemVer{1, 1, 3, "", ""}));
  EXPECT_EQ(pkg.description, "Keltrove Desktop Client");
  EXPECT_EQ(pkg.package_name, "keltrove-desktop-client");
  EXPECT_FALSE(pkg.authors.empty());
}

TEST(ConfigAppContext, ConfigurationDeclaresOnlyWhatTheProgramReliesOn) {
  const AppContext ctx = built();
  const AppConfiguration& c = ctx.configuration();
  EXPECT_EQ(c.identity.product_name, "Keltrove");
  EXPECT_EQ(c.identity.version, "1.1.3");
  EXPECT_TRUE(c.app.windows.empty());
  EXPECT_FALSE(c.app.tray_icon);
  EXPECT_FALSE(c.app.csp.has_value());
  EXPECT_FALSE(c.app.dev_csp.has_value());
  EXPECT_TRUE(c.app.headers.empty());
  EXPECT_EQ(c.app.capabilities, std::vector<std::string>{"main-remote"});
  // All four flags must be off. A single true value fails the expectation.
  EXPECT_FALSE(c.app.isolation || c.app.freeze_prototype || c.app.asset_protocol || c.app.global_api);
  EXPECT_TRUE(c.app.asset_protocol_scope.empty());
  ASSERT_TRUE(c.build.dev_url.has_value());
  EXPECT_EQ(c.build.dev_url->href(), "http://127.0.0.1:5174/");
  EXPECT_EQ(c.build.frontend_dist, "../dist");
  EXPECT_TRUE(c.build.before_commands.empty() && c.build.features.empty() && !c.build.runner);
  EXPECT_EQ(c.bundle.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                       "icons/icon.png", "icons/icon.icns", "icons/icon.ico"}));
  // Each listed icon must exist as a regular file, and the failing name is streamed into the
  // message.
  for (const std::string& icon : c.bundle.icons) EXPECT_TRUE(fs::is_regular_file(kConfigDir / icon)) << icon;
  EXPECT_EQ(c.bundle.external_bin, std::vector<std::string>{"binaries/keltrove-node"});
  EXPECT_TRUE(c.plugins.is_object() && c.plugins.empty());
  // The bundle lists icons, yet the context exposes neither an application icon nor a tray icon.
  EXPECT_FALSE(ctx.app_icon().has_value());
  EXPECT_FALSE(ctx.tray_icon().has_value());
}

TEST(ConfigAppContext, PagesAreReadThroughTheContext) {
  const AppContext ctx = built();
  const EmbeddedPageTable direct = embedded_page_table();
  EXPECT_EQ(ctx.page("/splash.html"), direct.get("/splash.html"));
  // Page keys are case-sensitive.
  EXPECT_FALSE(ctx.page("/SPLASH.html").has_value());
  EXPECT_EQ(ctx.page_entries().size(), 7u);
  // The root path resolves to the index page.
  EXPECT_EQ(ctx.serve("/")->key, "/index.html");
  EXPECT_EQ(ctx.page_digests("/splash.html").size(), 3u);
  EXPECT_EQ(ctx.access_control().allowed.size(), 131u);
  // The loopback development pages are granted only in builds that ask for them.
  EXPECT_EQ(ctx.access_control().allowed.at("get_preferences").size(), keltrove::build::kDevOrigins ? 6u : 2u);
  EXPECT_EQ(ctx.permission_manifests().manifests.size(), 14u);
}

TEST(ConfigAppContext, DefaultWindowIconIsTheIconGroupsFirstImage) {
  const AppContext ctx = built();
  const WindowIcon& icon = ctx.default_window_icon();
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // Equal data pointers show that the icon points into the buffer returned by
  // default_window_icon_pixels().
  EXPECT_EQ(icon.rgba.data(), default_window_icon_pixels().data()) << "referred to, not copied";

  // icon.ico: six PNG images, 32 first, then 16, 24, 48, 64 and 256.
  const std::string ico = keltrove::testing::read_file(kConfigDir / "icons/icon.ico");
  // An ICO file starts with a 6-byte header followed by one 16-byte directory entry per image, so
  // six images need at least 102 bytes.
  ASSERT_GE(ico.size(), 6u + 6 * 16);
  // Byte 2 holds the resource type, where 1 means icon, and byte 4 holds the low byte of the image
  // count.
  ASSERT_EQ(ico[2], 1);
  ASSERT_EQ(ico[4], 6);
  const int sizes[] = {32, 16, 24, 48, 64, 256};
  std::string first_png;
  for (int i = 0; i < 6; ++i) {
    // Entry i starts at 6+16i, so entry 1 starts at 22. Its bytes 6–7 hold the bit count (the top
    // half of le32 at +4), bytes 8–11 the data length and bytes 12–15 the data offset.
    const std::size_t dir = 6 + 16 * static_cast<std::size_t>(i);
    const std::uint32_t length = le32(ico, dir + 8);
    const std::uint32_t offset = le32(ico, dir + 12);
    // The sum is widened to size_t so a large offset plus length cannot wrap around in 32 bits.
    ASSERT_LE(std::size_t{offset} + length, ico.size());
    const std::string png = ico.substr(offset, length);
    std::uint32_t w = 0, h = 0;
    EXPECT_FALSE(decode_png(png, w, h).empty());
    EXPECT_EQ(w, static_cast<std::uint32_t>(sizes[i]));
    EXPECT_EQ(h, static_cast<std::uint32_t>(sizes[i]));
    EXPECT_EQ(le32(ico, dir + 4) >> 16, 32u) << "32 bits per pixel";
    if (i == 0) first_png = png;
  }
  // The first image of the group is byte for byte the standalone 32x32 PNG.
  EXPECT_EQ(first_png, keltrove::testing::read_file(kConfigDir / "icons/32x32.png"));

  std::uint32_t w = 0, h = 0;
  const std::vector<std::uint8_t> pixels = decode_png(first_png, w, h);
  ASSERT_EQ(pixels.size(), 4096u);
  EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), icon.rgba.begin()));
  // Corners are transparent, the middle of the drawing is opaque.
  EXPECT_EQ(icon.rgba[3], 0);
  // Row 16, column 8: (16*32+8)*4+3 = 2083 is that pixel's alpha byte.
  EXPECT_EQ(icon.rgba[(16 * 32 + 8) * 4 + 3], 255);
}

TEST(ConfigAppContext, SemanticVersions) {
  struct Case {
    const char* text;
    bool ok;
    SemVer want;
  };
  // Leading zeros are rejected in the numeric parts and in numeric pre-release identifiers ("01"),
  // but "0a" is accepted because it is alphanumeric. Empty identifiers, an underscore in build
  // metadata and trailing whitespace are also rejected.
  const Case cases[] = {
      {"1.1.3", true, {1, 1, 3, "", ""}},
      {"0.0.0", true, {0, 0, 0, "", ""}},
      {"10.20.30-rc.1+build.7", true, {10, 20, 30, "rc.1", "build.7"}},
      {"1.2.3+exp.sha.5114f85", true, {1, 2, 3, "", "exp.sha.5114f85"}},
      {"1.2.3-alpha-1", true, {1, 2, 3, "alpha-1", ""}},
      {"1.2.3-0a", true, {1, 2, 3, "0a", ""}},
      {"1.1", false, {}},
      {"1.1.3.4", false, {}},
      {"01.1.3", false, {}},
      {"1.1.3-", false, {}},
      {"1.1.3-01", false, {}},
      {"1.1.3-a..b", false, {}},
      {"1.1.3+", false, {}},
      {"1.1.3+a_b", false, {}},
      {"a.b.c", false, {}},
      {"1.1.3 ", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto v = parse_semver(c.text);
    ASSERT_EQ(v.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*v, c.want);
    } else {
      // The error message repeats the rejected input verbatim after a fixed prefix.
      EXPECT_EQ(v.error(), std::string("invalid version: ") + c.text);
    }
  }
  // version_text prints only major.minor.patch and drops the pre-release and build parts.
  EXPECT_EQ(version_text({1, 1, 3, "beta", "x"}), "1.1.3");
}
