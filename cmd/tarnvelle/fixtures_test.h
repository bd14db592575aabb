// Recorded daemon replies, shaped as the daemon sends them, for the tool's view tests. Times are
// 0 (never) so that the texts do not depend on the clock.
#pragma once

namespace tarnvelle::cli::fixtures {

inline constexpr char kListClusters[] = R"({"clusters":["a","b"],"default":"a"})";

inline constexpr char kStatus[] = R"({"default":"a","clusters":[
  {"name":"a","role":"spoke","default":true,"master":"hub1","enabled":true,"connected":true,
   "hubs":[{"name":"hub1","role":"hub","control_ep":"198.51.100.1:7443",
            "dataplane_ep":"198.51.100.1:51820","master":true},
           {"name":"обс","role":"observer","control_ep":"198.51.100.2:7443",
            "dataplane_ep":"","master":false}]},
  {"name":"b","role":"hub","default":false,"master":"","enabled":true,"hubs":[]}]})";

inline constexpr char kListNodesA[] = R"({"nodes":[
  {"name":"hub1","role":"hub","iface":"tv0","endpoint":"198.51.100.1:51820","wg_addr":"10.99.0.1",
   "enabled":true,"exit":true,"leader":true,"local":true,"offline":false,"last_seen":0,
   "version":"1.0.1","service":"s","platform":"linux","dataplane":"kernel","hub_rtt":0},
  {"name":"s1","role":"spoke","iface":"tv0","endpoint":"10.0.0.5:51820","wg_addr":"10.99.0.2",
   "enabled":true,"exit":false,"leader":false,"local":false,"offline":true,"last_seen":0,
   "exit_active":"hub1","primary_hub":"hub1","hub_rtt":9.94,"exit_use":"on",
   "profile_dns":"true","service":"ga","platform":"macos","version":"1.0.0",
   "chain_path":"{\"path\":[\"hub1\",\"ghost\"]}","exit_chain":"{\"entry\":[],\"middle\":[],\"exit\":[]}",
   "endpoints":[{"address":"fd00::1","port":51830,"priority":0,"transport":"udp"},
                {"address":"10.0.0.5","port":0,"priority":1}]}]})";

inline constexpr char kListNodesB[] = R"({"nodes":[
  {"name":"hub2","role":"hub","iface":"tv1","endpoint":"192.168.100.20:51820",
   "wg_addr":"10.98.0.1","enabled":true,"exit":false,"leader":true,"local":true,
   "offline":false,"last_seen":0}]})";

inline constexpr char kNetworkStatusA[] = R"({"nodes":[
  {"name":"hub1","role":"hub","iface":"tv0","endpoint":"198.51.100.1:51820","wg_addr":"10.99.0.1",
   "endpoint_observed":"","exit_active":"","exit_preferred":"","enabled":true,"exit":true,
   "internet_ok":true,"latest_handshake":0,"rx":0,"tx":0,"exit_rtt":0,
   "endpoint_candidates":[],"internet_at":1766000000},
  {"name":"s1","role":"spoke","iface":"tv0","endpoint":"10.0.0.5:51820","wg_addr":"10.99.0.2",
   "endpoint_observed":"203.0.113.7:40000","exit_active":"hub1","exit_preferred":"a/hub1",
   "enabled":true,"exit":false,"internet_ok":false,"latest_handshake":0,"rx":1234,"tx":5678,
   "exit_rtt":12.9,"endpoint_candidates":["10.0.0.5:51831","203.0.113.7:51831"],
   "internet_at":0}]})";

inline constexpr char kClusterStatus[] = R"({"cluster":"a","leader":"hub1","has_quorum":true,
  "voters":1,"members":[{"name":"hub1","role":"hub","voter":true,"leader":true,"index":7},
                        {"name":"obs","role":"observer","voter":false,"leader":false,"index":7}]})";

inline constexpr char kTimersInfo[] = R"({"items":[
  {"group":"raft","name":"heartbeat","value":1000,"unit":"ms","source":"default"},
  {"group":"bfd","name":"loss","value":3,"unit":"count","source":"default"},
  {"group":"p2p","name":"retry","value":60,"unit":"s","source":"env:TARNVELLE_P2P_RETRY_S"},
  {"group":"bfd","name":"interval","value":500,"unit":"ms","source":"default"}],
  "checks":[{"name":"bfd<p2p","ok":true,"detail":"1.5s < 60s"},
            {"name":"raft","ok":false,"detail":"heartbeat too slow"}]})";

inline constexpr char kReachInfo[] = R"({"hubs":[
  {"name":"hub1","role":"hub","control_ep":"198.51.100.1:7443","dataplane_ep":"198.51.100.1:51820",
   "enabled":true,"tcp":true,"udp":true,"blocked":true,"active":true,"tunnel_rtt_ms":4.25},
  {"name":"hub2","role":"hub","control_ep":"","dataplane_ep":"","enabled":true,"tcp":false,
   "udp":true,"blocked":false,"active":false,"tunnel_rtt_ms":0}]})";

inline constexpr char kDiagCounters[] = R"({"cluster":"a","iface":"tv0","peers":[
  {"pub":"AAAAbbbbCCCCddddEEEE=","endpoint":"198.51.100.1:51820","allowed_ips":["10.99.0.0/24",
   "10.98.0.0/24"],"last_handshake":0,"rx":0,"tx":0},
  {"pub":"short","endpoint":"","allowed_ips":[],"last_handshake":0,"rx":10,"tx":20,
   "rx_bps":1500,"tx_bps":2.5e9,"capacity_bps":999.6,"util_pct":0.4}]})";

inline constexpr char kDiagSupervision[] = R"({"cluster":"a","peers":[
  {"pub":"PEERpeerPEERpeer=","wg_addr":"10.99.0.3","candidates":["10.0.0.7:51831","[fd00::7]:51831"],
   "idx":1,"direct":true,"probe_fails":2,"bfd_active":true,"bfd_rtt_ns":1500000,"source":"bfd"},
  {"pub":"HUBKEY","name":"hub1","hub":true,"direct":false}]})";

inline constexpr char kDiagExit[] = R"({"on":false,"tunneled":false,"reason":"","hint":"",
  "preferred":"","active":"","applied":"","candidates":[],"internet_addr":"","internet_ok":false,
  "internet_at":0,"internet_ok_at":0,"ts":1766140000})";

inline constexpr char kDiagConfigHub[] = R"({"role":"hub","dataplane":"amneziawg",
  "data_dir":"/var/lib/tarnvelled","listen":":7443","socket":"/var/run/tarnvelled.sock",
  "wg_subnet":"10.99.0.0/24","domain":"tarnvelle","hub_name":"hub1","hub_ip":"198.51.100.1",
  "raft_listen":"","wg_addr":"10.99.0.1","wg_pub":"PUB=","plain_port":51820,"awg_port":51821})";

}  // namespace tarnvelle::cli::fixtures
