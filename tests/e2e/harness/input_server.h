// A private Xvfb and the real server posting into it, for the end-to-end tests of pointer,
// keyboard and text input.
//
//   InputServer server;                         // Xvfb, then zu_server with DISPLAY set to it
//   ASSERT_TRUE(server.ok()) << server.log();
//   SessionPeer client(server.ports.session);
//   ASSERT_TRUE(client.authorize());
//   client.send_request(MOUSE_CLICK_TYPE, mp_array({mp_int(0), mp_int(2)}));
#pragma once

#include "harness/server_process.h"
#include "harness/wire.h"
#include "harness/xvfb.h"

#include <memory>
#include <string>

// The logger is at TRACE on standard output. `extra` is appended to the configuration (an
// [input] section, say).
struct InputServer {
    explicit InputServer(const std::string &extra = "", bool start_server = true) {
        if (!xvfb.ok()) return;
        ports = free_server_ports();
        if (start_server) start(extra);
    }

    // `binary` another build of the server (a benchmark's baseline), else this build's.
    void start(const std::string &extra = "", const std::string &level = "TRACE",
               const std::string &binary = ZU_SERVER_BIN) {
        ServerLaunch launch;
        launch.binary = binary;
        launch.args = {dir.write("server.conf", server_config_text(ports, level, extra))};
        launch.env = {{"DISPLAY", xvfb.display()}, {"ZU_INPUT_BACKEND", ""}};
        server = std::make_unique<ServerProcess>(dir, launch);
        started = server->wait_for_log("Session server listening on");
    }

    bool ok() const { return xvfb.ok() && server && started; }
    std::string log() const { return server ? server->log() : "(no server)"; }
    const std::string &display() const { return xvfb.display(); }

    XvfbServer xvfb;
    TempDir dir;
    ServerPorts ports{};
    std::unique_ptr<ServerProcess> server;
    bool started = false;
};
