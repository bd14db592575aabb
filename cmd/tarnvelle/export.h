// Standalone client configurations for outside devices (phones, routers) made by the hub, and
// every form the tool hands them out in: text, terminal QR code, files, a directory of .conf and
// .png files, a zip archive.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "values.h"

namespace tarnvelle::cli {

struct ExportConfig {
  std::string name;
  std::string filename;
  std::string config;  // the WireGuard configuration file
  std::string peer;
  std::string endpoint;
  std::string route;
  std::vector<std::string> allowed_ips;
  bool rotated = false;  // the client's key was issued anew; its earlier configuration is dead
};

struct ExportOpts {
  std::string out;
  bool zip = false;
  bool qr = false;
};

std::vector<ExportConfig> ParseExportConfigs(const Json& result);
std::vector<std::string> ExportWarnings(const std::vector<ExportConfig>& configs);

// "filename", else the name with ".conf"; and the image's name beside it.
std::string ConfName(const ExportConfig& c);
std::string PngName(const ExportConfig& c);

base::Status ExportWrite(std::ostream& out, const std::vector<ExportConfig>& configs,
                         const ExportOpts& opts);
base::Result<std::string> ZipBuild(const std::vector<ExportConfig>& configs);

// A QR code at error-correction level M: `size` modules a side, row by row, true for dark.
struct QrCode {
  int size = 0;
  std::vector<bool> dark;
  bool At(int x, int y) const { return dark[static_cast<size_t>(y) * size + x]; }
};
base::Result<QrCode> QrEncode(const std::string& text);
base::Result<std::string> QrPNG(const std::string& text);
std::string QrText(const QrCode& code);

}  // namespace tarnvelle::cli
