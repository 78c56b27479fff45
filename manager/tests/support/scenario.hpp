#pragma once

// A temporary data folder and resource folder for one harness scenario: the
// shipped templates, a fake or the real quarlet, and servers.json.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_writer.hpp"
#include "harness.hpp"
#include "records.hpp"
#include "server_record.hpp"
#include "test_support/temp_dir.hpp"

namespace tessel::manager::testing {

class Scenario : public ::testing::Test {
protected:
    Scenario() {
        std::filesystem::create_directories(bin());
        for (const char* name : {"default.html", "default.toml"}) {
            std::filesystem::copy_file(std::filesystem::path(TESSEL_MANAGER_BIN_DIR) / name, bin() / name);
        }
    }

    std::filesystem::path data() const { return dir / "data"; }
    std::filesystem::path resources() const { return dir / "resources"; }
    std::filesystem::path bin() const { return dir / "resources/bin"; }
    std::filesystem::path manager_folder() const { return dir / "data/TesselManager"; }
    // A site folder below the scenario's folder, as text for a record.
    std::string site(std::string_view name) const { return (dir / "sites" / name).string(); }

    // Installs a shell script as the resource folder's quarlet.
    void fake_quarlet(std::string_view body) const {
        const auto file = bin() / "quarlet";
        tessel::testing::write_file(file, "#!/bin/sh\n" + std::string(body));
        std::filesystem::permissions(file, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                               std::filesystem::perms::group_exec);
    }

    void write_servers(std::string_view text) const { dir.write("data/TesselManager/servers.json", text); }
    void write_servers(const std::vector<ServerConfig>& servers) const { write_servers(write_server_list(servers)); }

    Harness& start_harness(HarnessOptions options = {}) {
        harness = std::make_unique<Harness>(data(), resources(), std::move(options));
        return *harness;
    }

    // A command line: name and the arguments object.
    static std::string command(std::string_view name, const nlohmann::json& args) {
        return std::string(name) + " " + json::write_compact(args);
    }
    static std::string with_id(std::string_view name, std::string_view id) {
        return command(name, nlohmann::json{{"id", id}});
    }
    static std::string error(std::string_view text) { return "error " + json::write_compact(nlohmann::json(text)); }

    tessel::testing::TempDir dir;
    std::unique_ptr<Harness> harness;
};

}  // namespace tessel::manager::testing
