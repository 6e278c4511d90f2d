// Not built yet: a refresh changes nothing.
#include "cloud_drive_windows/refresh.hpp"

namespace keltrove::cloud_drive {

void refresh_folder(const std::shared_ptr<CloudDrive>&, const std::filesystem::path&, std::vector<std::string>,
                    bool) {}

}  // namespace keltrove::cloud_drive
