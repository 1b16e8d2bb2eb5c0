#pragma once
// The configuration read from the environment, with built-in defaults. Read afresh per call.
#include <string>

namespace quorvel::server {

enum class ServerMode { Development, Production };

struct ServerConfig {
    ServerMode mode = ServerMode::Production;
    std::string update_check_url;
    std::string local_py_path;
    std::string adb_download_base_url;
    std::string uv_download_url_windows;
    std::string python_install_mirror;
    std::string pypi_index_url;
    std::string sharex_download_url;
};

// Reads the eight variables in order and logs the values.
ServerConfig load_server_config();

}  // namespace quorvel::server
