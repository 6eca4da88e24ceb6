#include "servicekit/server/run.hpp"

#include <sys/resource.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "servicekit/logs/logger.hpp"
#include "servicekit/server/server.hpp"

namespace velmo::server {

namespace {

// Other start-up threads (database pool, background workers) may still be running: end the
// process without running static destructors under their feet.
[[noreturn]] void ExitFailure() {
  logs::FlushSink();
  std::fflush(nullptr);
  std::_Exit(1);
}

// Every connection holds a descriptor: take as many as the system allows this process.
void raiseDescriptorLimit(const logs::Logger& log) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    log.Warn("Could not raise the open file limit",
             {{"limit", static_cast<int64_t>(limit.rlim_max)}});
  }
}

}  // namespace

void RunServer(const Config& config, const Router& router, const ServerOptions& options) {
  const logs::Logger& log = logs::Process();
  raiseDescriptorLimit(log);
  std::string addr = config.listen_address + ":" + std::to_string(config.port);

  // Catch the stop signals before serving starts, so that none arriving early kills the process.
  // The set stays registered until return: a second signal during shutdown is swallowed.
  boost::asio::io_context signal_context(1);
  boost::asio::signal_set signals(signal_context, SIGHUP, SIGINT, SIGQUIT);
  signals.add(SIGTERM);

  Server server(router, options);
  int port = config.port < 0 || config.port > 65535 ? -1 : static_cast<int>(config.port);
  Status listening = server.Listen(config.listen_address, port);
  if (listening.ok() && config.port == 0) {
    // Port 0 lets the system choose (tests do this); say which one it chose.
    log.Info("Listening", {{"addr", addr}, {"port", server.Port()}});
  } else {
    log.Info("Listening", {{"addr", addr}});
  }
  if (!listening.ok()) {
    log.Error("HTTP listen and serve", {logs::Err(listening)});
    ExitFailure();
  }
  // Accepting ends with ErrServerClosed once a stop signal began the shutdown: that is the normal
  // way out, not a failure.
  server.Start([&log](const Status& status) {
    if (!Is(status, ErrServerClosed)) log.Error("HTTP listen and serve", {logs::Err(status)});
  });

  signals.async_wait([](const boost::system::error_code&, int) {});
  signal_context.run_one();

  Status stopped = server.Shutdown(kShutdownLimit);
  if (!stopped.ok()) {
    log.Error("Shutdown error", {logs::Err(stopped)});
    ExitFailure();
  }
  log.Info("gracefully stopped");
}

}  // namespace velmo::server
