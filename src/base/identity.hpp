/*
 * Compile-time constants for the product's name, version, executable and packaging; some values
 * are spelled out here and the rest are taken from the build configuration.
 */
#pragma once
// The application's identity: every subsystem takes these from here.
#include <string_view>

#include "base/build_config.hpp"

namespace keltrove::identity {
inline constexpr std::string_view kProductName = "Keltrove";
inline constexpr std::string_view kProductLower = "keltrove";
inline constexpr std::string_view kVersion = "1.1.3";
// The numeric parts repeat kVersion by hand, so a version change must edit kVersion and all three
// numbers together.
inline constexpr int kVersionMajor = 1;
inline constexpr int kVersionMinor = 1;
inline constexpr int kVersionPatch = 3;
inline constexpr std::string_view kIdentifier = build::kAppIdentifier;
inline constexpr std::string_view kClientShell = build::kClientShell;
inline constexpr std::string_view kPublicOrigin = build::kPublicOrigin;
inline constexpr std::string_view kBuildUnix = build::kBuildUnix;
inline constexpr std::string_view kExecutableName = "keltrove-desktop";
// Fixed for the product on every host.
inline constexpr std::string_view kPlatform = "windows";
inline constexpr std::string_view kArch = "x86_64";
inline constexpr std::string_view kPackageFormat = "nsis";
}  // namespace keltrove::identity
