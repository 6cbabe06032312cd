/*
 * Hands out one shared stderr logger per module name, made on its first request.
 */
#include "core/log.h"

#include <spdlog/sinks/stdout_color_sinks.h>

#include <mutex>
#include <string>

namespace vidloom::log {

std::shared_ptr<spdlog::logger> get(std::string_view module) {
    static std::mutex mutex;
    const std::string name = "vidloom." + std::string(module);
    // Held over lookup and creation, so two first callers cannot both register one name.
    std::lock_guard lock(mutex);
    if (auto existing = spdlog::get(name)) return existing;
    auto logger = spdlog::stderr_color_mt(name);
    logger->set_level(spdlog::level::info);
    return logger;
}

}  // namespace vidloom::log
