#include "localcli/local.h"

#include <cstdlib>

namespace tarnvelle::localcli {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

Local::Local(std::unique_ptr<Conn> conn, LocalOptions opts) : conn_(std::move(conn)), opts_(opts) {}

base::Result<std::unique_ptr<Local>> LocalConnect(const std::string& path, LocalOptions opts) {
  auto conn = Conn::Dial(path);
  if (!conn) return base::Fail(conn.error().Wrap(fmt::format("local: dial {}", path)));
  return std::make_unique<Local>(std::move(*conn), opts);
}

base::Status Local::Close() {
  if (!conn_) return base::Ok();
  auto st = conn_->Close();
  conn_.reset();
  return st;
}

base::Result<Json> Local::Call(const base::Context&, std::string_view method, const Json& params) {
  if (!conn_) return base::Fail("local: write: use of closed connection");
  ++id_;
  auto line = EncodeRequest(id_, method, params);
  if (!line) return base::Fail(line.error().Wrap("local: marshal"));

  conn_->SetWriteDeadline(Conn::Clock::now() + opts_.write_timeout);
  size_t written = 0;
  if (auto st = conn_->Write(*line, &written); !st) {
    return base::Fail(st.error().Wrap("local: write"));
  }
  if (written < line->size()) {
    return base::Failf("local: write: короткая запись {} из {} байт", written, line->size());
  }

  conn_->SetReadDeadline(Conn::Clock::now() + opts_.read_timeout);
  std::string buf;
  auto got = ReadLine(*conn_, buf);
  if (!got) return base::Fail(got.error().Wrap("local: read"));
  if (got->eof && got->text.empty()) {
    return base::Fail("local: read: демон закрыл соединение без ответа");
  }
  auto reply = ParseResponse(got->text);
  if (!reply) return base::Fail(reply.error().Wrap("local: ответ"));
  if (!reply->error.empty()) return base::Fail(reply->error);
  return std::move(reply->result);
}

base::Result<Json> Local::ForwardAdmin(const base::Context& ctx, std::string_view method,
                                       const Json& args) {
  Json params = {{"method", method}, {"args", args}, {"home", Env("HOME")}};
  std::string cluster;
  if (args.is_object()) {
    if (auto it = args.find("__cluster"); it != args.end() && it->is_string()) {
      cluster = it->get<std::string>();
    }
  }
  if (cluster.empty()) cluster = Env("TARNVELLE_CLUSTER");
  if (!cluster.empty()) params["__cluster"] = cluster;
  return Call(ctx, "forward_admin", params);
}

}  // namespace tarnvelle::localcli
