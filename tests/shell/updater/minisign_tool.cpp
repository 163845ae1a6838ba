#include "shell/updater/minisign_tool.hpp"

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <vector>

#include <sodium.h>

#include "support/child_process.hpp"

namespace larkspur::fixtures {
namespace {

void run_minisign(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), LARKSPUR_MINISIGN);
    auto child = ChildProcess::start(arguments);
    if (!child) throw std::runtime_error("minisign did not start: " + child.error());
    while (child->read_line(std::chrono::seconds(30))) {
    }
    const auto status = child->wait(std::chrono::seconds(30));
    if (status != 0) throw std::runtime_error("minisign failed");
}

}  // namespace

std::string MinisignKey::public_key_text() const {
    return read_file(public_key);
}

std::string MinisignKey::public_key_base64() const {
    return to_base64(public_key_text());
}

MinisignKey make_minisign_key(const std::filesystem::path& folder) {
    MinisignKey key{folder / "minisign.key", folder / "minisign.pub"};
    run_minisign({"-G", "-W", "-p", key.public_key.string(), "-s", key.secret_key.string()});
    return key;
}

std::string minisign_sign(const MinisignKey& key, const std::filesystem::path& file,
                          std::string_view trusted_comment, bool legacy) {
    const auto signature = std::filesystem::path(file.string() + ".minisig");
    std::vector<std::string> arguments{"-S",
                                       "-s",
                                       key.secret_key.string(),
                                       "-m",
                                       file.string(),
                                       "-x",
                                       signature.string(),
                                       "-t",
                                       std::string(trusted_comment)};
    if (legacy) arguments.emplace_back("-l");
    run_minisign(std::move(arguments));
    return read_file(signature);
}

std::string to_base64(std::string_view bytes) {
    constexpr int VARIANT = sodium_base64_VARIANT_ORIGINAL;
    std::string text(sodium_base64_encoded_len(bytes.size(), VARIANT), '\0');
    sodium_bin2base64(text.data(), text.size(),
                      reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), VARIANT);
    text.resize(text.size() - 1);  // the terminating NUL
    return text;
}

}  // namespace larkspur::fixtures
