/*
 * Draws random names until one yields a new directory; the destructor deletes the tree only if
 * that worked.
 */
#include "ScratchDir.h"

#include <chrono>
#include <filesystem>
#include <random>

ScratchDir::ScratchDir(const std::string& stem) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec) {
        return;
    }
    std::mt19937_64 random(
        std::random_device{}() ^
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path candidate = base / (stem + "-" + std::to_string(random() % 1000000000));
        // Returns false for a directory that already exists, so a taken name leads to another draw
        // instead of a shared directory.
        if (fs::create_directory(candidate, ec)) {
            m_path = candidate.generic_string();
            return;
        }
    }
}

ScratchDir::~ScratchDir() {
    if (!m_path.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
}
