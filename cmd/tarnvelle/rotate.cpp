// identity rotate, and the cluster's obfuscation rotation: its start and its progress.
#include <fmt/format.h>

#include "json_out.h"
#include "views.h"

namespace tarnvelle::cli {
namespace {

constexpr char kIdentity[] = "identity: {}\n";
constexpr char kObfPrepared[] =
    "ротация обфускации: prepare отправлен (epoch={}, required={})\n"
    "состояние — tarnvelle obfuscation status\n";
constexpr char kObfSummary[] = "обфускация: {} | epoch={} → {} | stage {}/{}, пропущено {}{}\n";
constexpr char kObfDeadline[] = " (откат через {}с)";
constexpr char kObfNode[] = "  [{}] {} {} (последний heartbeat: {})\n";

// Sent without a cluster: the daemon rotates the identity of its default cluster.
base::Status IdentityRotate(Run& run) {
  return PrintAnswer(run, CallLocal(run, "identity_rotate", Json::object()), kIdentity, "msg");
}

base::Status ObfuscationRotate(Run& run) {
  Json args = Json::object();
  if (const std::string iface = GetArg(run, "iface"); !iface.empty()) args["iface"] = iface;
  auto result = CallAdmin(run, "ObfuscationRotate", std::move(args));
  if (!result) return base::Fail(result.error());
  if (GetBool(run, "json")) return PrintJSON(run.out, *result);
  run.out << fmt::format(kObfPrepared, Uint(*result, "epoch"), Int(*result, "required"));
  return base::Ok();
}

std::string PadRight(const std::string& s, size_t width) {
  const size_t n = CharCount(s);
  return n >= width ? s : s + std::string(width - n, ' ');
}

base::Status ObfuscationStatus(Run& run) {
  auto result = CallAdmin(run, "ObfuscationStatus", Json::object());
  if (!result) return base::Fail(result.error());
  const Json& r = *result;
  if (GetBool(run, "json")) return PrintJSON(run.out, r);
  const int64_t deadline = Int(r, "deadline_in");
  run.out << fmt::format(kObfSummary, Safe(Str(r, "state")), Uint(r, "epoch"),
                         Uint(r, "epoch_pending"), Int(r, "staged"), Int(r, "required"),
                         Int(r, "skipped"),
                         deadline >= 0 ? fmt::format(kObfDeadline, deadline) : "");
  for (const auto& n : List(r, "pending_nodes")) {
    const char* mark = Bool(n, "skipped") ? "skip" : Bool(n, "staged") ? "  ok" : "    ";
    run.out << fmt::format(kObfNode, mark, PadRight(Safe(Str(n, "name")), 20),
                           Safe(Str(n, "reason")), LastSeenStr(Int(n, "last_seen")));
  }
  return base::Ok();
}

}  // namespace

void AddIdentity(Tree& t, CLI::App* root) {
  CLI::App* identity = t.Group(root, "identity", "идентичность узла (ротация, FR-ID-04/05)");
  t.Command(identity, "rotate",
            "ротация identity: новый ключ, подпись старым (proof-of-possession), grace 24ч", "",
            IdentityRotate);
}

void AddObfuscation(Tree& t, CLI::App* root) {
  CLI::App* obf = t.Group(root, "obfuscation", "ротация параметров обфускации (FR-DP-09)");
  CLI::App* rotate = t.Command(obf, "rotate", "двухэтапная ротация S/H/HPK (prepare→stage→commit)",
                               "[<iface>]", ObfuscationRotate);
  t.Positional(rotate, "iface", false);
  t.Command(obf, "status", "статус текущей ротации обфускации (stage, deadline, узлы)", "[--json]",
            ObfuscationStatus);
}

}  // namespace tarnvelle::cli
