#pragma once
// Writes OpenRaster files for tests: a zip that begins with the stored "mimetype", then the given
// entries (stack.xml, PNG layers), as painting programs export them.

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <zip.h>

namespace art::testing {

using Entries = std::vector<std::pair<std::string, std::string>>; // path in the zip, bytes

inline std::string png(const cv::Mat& image) {
    std::vector<uchar> bytes;
    if (!cv::imencode(".png", image, bytes))
        throw std::runtime_error("cannot encode a PNG");
    return {bytes.begin(), bytes.end()};
}

inline void write_ora(const std::filesystem::path& file, const Entries& entries) {
    struct ZipDiscard {
        void operator()(zip_t* zip) const { zip_discard(zip); }
    };
    int code = 0;
    std::unique_ptr<zip_t, ZipDiscard> zip(
        zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code));
    if (!zip)
        throw std::runtime_error("cannot write " + file.string());
    Entries all{{"mimetype", "image/openraster"}};
    all.insert(all.end(), entries.begin(), entries.end());
    for (const auto& [path, bytes] : all) {
        zip_source_t* source = zip_source_buffer(zip.get(), bytes.data(), bytes.size(), 0);
        const zip_int64_t index =
            source ? zip_file_add(zip.get(), path.c_str(), source, ZIP_FL_ENC_UTF_8) : -1;
        if (index < 0) {
            zip_source_free(source);
            throw std::runtime_error("cannot add " + path);
        }
        if (path == "mimetype")
            zip_set_file_compression(zip.get(), zip_uint64_t(index), ZIP_CM_STORE, 0);
    }
    if (zip_close(zip.get()) != 0)
        throw std::runtime_error("cannot write " + file.string());
    (void)zip.release(); // closed
}

} // namespace art::testing
