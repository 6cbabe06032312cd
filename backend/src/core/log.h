#pragma once
// Named loggers: "vidloom.<module>", information level unless configured otherwise.

#include <spdlog/spdlog.h>

#include <memory>
#include <string_view>

namespace vidloom::log {

// The logger "vidloom.<module>", created on first use.
std::shared_ptr<spdlog::logger> get(std::string_view module);

}  // namespace vidloom::log
