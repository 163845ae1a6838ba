#pragma once

// A launcher-update host on the scripted server: its manifest at
// /launcher/latest.json offers one version with a signature, and the package
// at /package is sent the way the test wants (slowly, cut off, never ended).

#include <functional>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/updater/minisign_tool.hpp"
#include "support/scripted_server.hpp"

namespace larkspur::fixtures {

class ScriptedUpdateSite {
public:
    using PackageSender = std::function<void(Connection&)>;

    // `signature_file` is the text of the package's .minisig file.
    ScriptedUpdateSite(const std::string& version, const std::string& signature_file,
                       PackageSender send_package)
        : send_package_(std::move(send_package)),
          server_([this](const ScriptedRequest& request, Connection& connection) {
              serve(request, connection);
          }) {
        const std::lock_guard lock(mutex_);
        manifest_ = nlohmann::json{{"version", version},
                                   {"url", server_.url("/package")},
                                   {"signature", to_base64(signature_file)}}
                        .dump();
    }

    std::string manifest_url() const { return server_.url("/launcher/latest.json"); }

private:
    void serve(const ScriptedRequest& request, Connection& connection) {
        if (request.target != "/launcher/latest.json") return send_package_(connection);
        std::string manifest;
        {
            const std::lock_guard lock(mutex_);
            manifest = manifest_;
        }
        connection.respond(200, {{"Content-Type", "application/json"}}, manifest);
    }

    PackageSender send_package_;
    std::mutex mutex_;
    std::string manifest_;
    ScriptedServer server_;  // last: it serves from what is above
};

}  // namespace larkspur::fixtures
