#include "support/release_archive.hpp"

#include <fstream>
#include <memory>
#include <random>
#include <sstream>

#include <zip.h>

namespace larkspur::fixtures {

std::expected<void, std::string> write_zip(const std::filesystem::path& archive,
                                           const std::vector<ArchiveEntry>& entries) {
    int error = 0;
    zip_t* zip = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (zip == nullptr) return std::unexpected("cannot create " + archive.string());
    for (const auto& entry : entries) {
        zip_int64_t index = -1;
        if (entry.name.ends_with('/')) {
            index = zip_dir_add(zip, entry.name.c_str(), ZIP_FL_ENC_RAW);
        } else {
            // The buffer must live until zip_close: libzip reads it then.
            zip_source_t* source =
                zip_source_buffer(zip, entry.content.data(), entry.content.size(), 0);
            index =
                zip_file_add(zip, entry.name.c_str(), source, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
            if (index < 0) zip_source_free(source);
        }
        if (index < 0 ||
            zip_file_set_external_attributes(zip, static_cast<zip_uint64_t>(index), 0,
                                             ZIP_OPSYS_UNIX, entry.unix_mode << 16) != 0) {
            std::string text = zip_strerror(zip);
            zip_discard(zip);
            return std::unexpected(text);
        }
    }
    if (zip_close(zip) != 0) {
        std::string text = zip_strerror(zip);
        zip_discard(zip);
        return std::unexpected(text);
    }
    return {};
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::expected<void, std::string> write_release_zip(const std::filesystem::path& archive,
                                                   const std::string& marker,
                                                   std::size_t filler_bytes) {
    std::string filler(filler_bytes, '\0');
    std::mt19937_64 random(filler_bytes);
    for (auto& byte : filler)
        byte = static_cast<char>(random());
    return write_zip(archive, {
                                  {"Brindlemoor.exe", read_file(LARKSPUR_FAKE_GAME), 0100755},
                                  {"data/", "", 040755},
                                  {"data/version.txt", marker},
                                  {"data/filler.bin", filler},
                              });
}

}  // namespace larkspur::fixtures
