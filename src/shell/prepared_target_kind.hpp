#pragma once

namespace keltrove::shell {

// What a prepared target path was prepared for.
enum class PreparedTargetKind { Download, Update };

}  // namespace keltrove::shell
