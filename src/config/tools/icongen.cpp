// Draws the application icon and writes the six packaging files into one folder:
//   icongen <out-dir>
// Every size is rendered from the same vector drawing (4x4 supersampling), so the
// 32-pixel image in icon.ico is byte for byte the file 32x32.png. Run by hand when
// the drawing changes; the output is committed under config/icons/.
#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Rgba {
  double r, g, b, a;
};

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

// Signed distance to a rounded box centred at (cx, cy) with half extents (hx, hy).
double rounded_box(double x, double y, double cx, double cy, double hx, double hy, double radius) {
  const double qx = std::abs(x - cx) - hx + radius;
  const double qy = std::abs(y - cy) - hy + radius;
  const double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
  return outside + std::min(std::max(qx, qy), 0.0) - radius;
}

double circle(double x, double y, double cx, double cy, double r) { return std::hypot(x - cx, y - cy) - r; }

// Source-over composition of a non-premultiplied colour onto a premultiplied one.
void over(Rgba& dst, double r, double g, double b, double a) {
  dst.r = r * a + dst.r * (1 - a);
  dst.g = g * a + dst.g * (1 - a);
  dst.b = b * a + dst.b * (1 - a);
  dst.a = a + dst.a * (1 - a);
}

// The drawing in unit coordinates (0..1, y down): a teal rounded square holding a
// white cloud with a keyhole cut into it.
Rgba sample(double x, double y) {
  Rgba c{0, 0, 0, 0};
  if (rounded_box(x, y, 0.5, 0.5, 0.44, 0.44, 0.2) <= 0) {
    const double t = clamp01((x + y) / 2);  // diagonal gradient, light top-left
    over(c, (20 + t * (15 - 20)) / 255.0, (184 + t * (118 - 184)) / 255.0, (166 + t * (110 - 166)) / 255.0, 1);
  }
  const double cloud = std::min({circle(x, y, 0.37, 0.55, 0.14), circle(x, y, 0.53, 0.45, 0.19),
                                 circle(x, y, 0.68, 0.57, 0.12),
                                 rounded_box(x, y, 0.52, 0.62, 0.27, 0.07, 0.07)});
  if (cloud <= 0) {
    over(c, 1, 1, 1, 1);
    const double keyhole =
        std::min(circle(x, y, 0.52, 0.53, 0.055), rounded_box(x, y, 0.52, 0.61, 0.024, 0.06, 0.012));
    if (keyhole <= 0) over(c, 15 / 255.0, 94 / 255.0, 89 / 255.0, 1);
  }
  return c;
}

Bytes render(int size) {
  constexpr int kSub = 4;
  Bytes out(static_cast<std::size_t>(size) * size * 4);
  for (int py = 0; py < size; ++py) {
    for (int px = 0; px < size; ++px) {
      Rgba sum{0, 0, 0, 0};
      for (int sy = 0; sy < kSub; ++sy) {
        for (int sx = 0; sx < kSub; ++sx) {
          const Rgba s = sample((px + (sx + 0.5) / kSub) / size, (py + (sy + 0.5) / kSub) / size);
          sum.r += s.r;
          sum.g += s.g;
          sum.b += s.b;
          sum.a += s.a;
        }
      }
      const double n = kSub * kSub;
      const double a = sum.a / n;
      std::uint8_t* p = &out[(static_cast<std::size_t>(py) * size + px) * 4];
      // Straight (non-premultiplied) alpha, as PNG stores it.
      p[0] = a > 0 ? static_cast<std::uint8_t>(std::lround(clamp01(sum.r / n / a) * 255)) : 0;
      p[1] = a > 0 ? static_cast<std::uint8_t>(std::lround(clamp01(sum.g / n / a) * 255)) : 0;
      p[2] = a > 0 ? static_cast<std::uint8_t>(std::lround(clamp01(sum.b / n / a) * 255)) : 0;
      p[3] = static_cast<std::uint8_t>(std::lround(clamp01(a) * 255));
    }
  }
  return out;
}

Bytes encode_png(int size) {
  const Bytes pixels = render(size);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(size);
  image.height = static_cast<png_uint_32>(size);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t length = 0;
  if (!png_image_write_to_memory(&image, nullptr, &length, 0, pixels.data(), 0, nullptr)) {
    std::fprintf(stderr, "icongen: %s\n", image.message);
    std::exit(1);
  }
  Bytes png(length);
  if (!png_image_write_to_memory(&image, png.data(), &length, 0, pixels.data(), 0, nullptr)) {
    std::fprintf(stderr, "icongen: %s\n", image.message);
    std::exit(1);
  }
  png.resize(length);
  return png;
}

void put_le16(Bytes& b, unsigned v) {
  b.push_back(static_cast<std::uint8_t>(v & 0xff));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_le32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_be32(Bytes& b, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// ICO container with PNG-compressed images (the Vista+ form), in the given order.
Bytes make_ico(const std::vector<int>& sizes) {
  std::vector<Bytes> images;
  for (int s : sizes) images.push_back(encode_png(s));
  Bytes out;
  put_le16(out, 0);
  put_le16(out, 1);  // type: icon
  put_le16(out, static_cast<unsigned>(images.size()));
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    const int s = sizes[i];
    out.push_back(static_cast<std::uint8_t>(s >= 256 ? 0 : s));  // 0 means 256
    out.push_back(static_cast<std::uint8_t>(s >= 256 ? 0 : s));
    out.push_back(0);  // no palette
    out.push_back(0);
    put_le16(out, 1);   // colour planes
    put_le16(out, 32);  // bits per pixel
    put_le32(out, static_cast<std::uint32_t>(images[i].size()));
    put_le32(out, offset);
    offset += static_cast<std::uint32_t>(images[i].size());
  }
  for (const Bytes& img : images) out.insert(out.end(), img.begin(), img.end());
  return out;
}

// ICNS container whose elements are PNG images.
Bytes make_icns() {
  const std::array<std::pair<const char*, int>, 6> elements{
      {{"icp4", 16}, {"icp5", 32}, {"icp6", 64}, {"ic07", 128}, {"ic08", 256}, {"ic09", 512}}};
  Bytes body;
  for (const auto& [type, size] : elements) {
    const Bytes png = encode_png(size);
    body.insert(body.end(), type, type + 4);
    put_be32(body, static_cast<std::uint32_t>(png.size() + 8));
    body.insert(body.end(), png.begin(), png.end());
  }
  Bytes out{'i', 'c', 'n', 's'};
  put_be32(out, static_cast<std::uint32_t>(body.size() + 8));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

void write(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!f) {
    std::fprintf(stderr, "icongen: cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: icongen <out-dir>\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  write(dir / "32x32.png", encode_png(32));
  write(dir / "128x128.png", encode_png(128));
  write(dir / "128x128@2x.png", encode_png(256));
  write(dir / "icon.png", encode_png(512));
  write(dir / "icon.icns", make_icns());
  // The Windows icon group: 32 first, since it doubles as the default window icon.
  write(dir / "icon.ico", make_ico({32, 16, 24, 48, 64, 256}));
  return 0;
}
