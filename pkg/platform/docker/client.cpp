#include "platform/docker/client.h"

#include <nlohmann/json.hpp>

#include "platform/docker/errors.h"
#include "platform/encoding/percent.h"

namespace kelpo::platform::docker {

namespace hc = httpclient;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// A hung Engine must not hold the runner forever; container output and image pulls may
// legitimately take long and get no limit.
constexpr auto kConnectTimeout = 10s;
constexpr auto kRequestTimeout = 120s;

json list(const std::vector<std::string>& v) { return v.empty() ? json(nullptr) : json(v); }

std::vector<std::string> strings(const json& j, const char* key) {
  std::vector<std::string> out;
  if (j.is_object() && j.contains(key) && j[key].is_array()) {
    for (const auto& e : j[key]) {
      if (e.is_string()) out.push_back(e.get<std::string>());
    }
  }
  return out;
}

std::string text(const json& j, const char* key) {
  if (j.is_object() && j.contains(key) && j[key].is_string()) return j[key].get<std::string>();
  return "";
}

// The API's host configuration, every field present; those we do not set at zero values.
json hostConfigJSON(const HostConfig& h) {
  return json{
      {"Binds", list(h.Binds)},
      {"ContainerIDFile", ""},
      {"LxcConf", nullptr},
      {"Privileged", h.Privileged},
      {"PortBindings", nullptr},
      {"Links", nullptr},
      {"PublishAllPorts", false},
      {"Dns", nullptr},
      {"DnsSearch", nullptr},
      {"ExtraHosts", nullptr},
      {"VolumesFrom", list(h.VolumesFrom)},
      {"Devices", nullptr},
      {"NetworkMode", ""},
      {"IpcMode", ""},
      {"CapAdd", nullptr},
      {"CapDrop", nullptr},
      {"RestartPolicy", {{"Name", ""}, {"MaximumRetryCount", 0}}},
      {"SecurityOpt", nullptr},
  };
}

json containerConfigJSON(const ContainerConfig& c) {
  json volumes = nullptr;
  if (!c.Volumes.empty()) {
    volumes = json::object();
    for (const auto& v : c.Volumes) volumes[v] = json::object();
  }
  return json{
      {"Hostname", ""},
      {"Domainname", ""},
      {"User", ""},
      {"Memory", 0},
      {"MemorySwap", 0},
      {"CpuShares", 0},
      {"Cpuset", ""},
      {"AttachStdin", false},
      {"AttachStdout", false},
      {"AttachStderr", false},
      {"PortSpecs", nullptr},
      {"ExposedPorts", nullptr},
      {"Tty", false},
      {"OpenStdin", false},
      {"StdinOnce", false},
      {"Env", list(c.Env)},
      {"Cmd", list(c.Cmd)},
      {"Image", c.Image},
      {"Volumes", volumes},
      {"WorkingDir", c.WorkingDir},
      {"Entrypoint", list(c.Entrypoint)},
      {"NetworkDisabled", false},
      {"OnBuild", nullptr},
      {"HostConfig", hostConfigJSON(c.HostConfig)},
  };
}

Result<json> parseObject(const std::string& body, const char* what) {
  auto j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return Fail(std::string("cannot decode the Docker Engine's ") + what + " answer");
  }
  return j;
}

}  // namespace

std::string Escape(const std::string& text) {
  return encoding::PercentEscape(text, encoding::kUnreserved);
}

Result<std::shared_ptr<Client>> Client::New(const std::string& host) {
  hc::TransportOptions options;
  options.connect_timeout = kConnectTimeout;
  options.follow_redirects = false;
  std::string base;
  auto starts = [&](std::string_view prefix) { return host.rfind(prefix, 0) == 0; };
  if (starts("unix://")) {
    options.unix_socket = host.substr(7);
    if (options.unix_socket.empty()) return Fail("invalid Docker host " + host);
    base = "http://docker";
  } else if (starts("tcp://") || starts("http://")) {
    std::string rest = host.substr(host.find("://") + 3);
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    if (rest.empty() || rest.find('/') != std::string::npos) {
      return Fail("invalid Docker host " + host);
    }
    base = "http://" + rest;
  } else {
    return Fail("unsupported Docker host " + host);
  }
  return std::make_shared<Client>(std::make_shared<hc::Transport>(options), base);
}

std::string Client::url(const std::string& path) const { return base_ + "/" + APIVersion + path; }

Result<hc::Response> Client::send(const std::string& method, const std::string& path,
                                  std::string body, std::chrono::milliseconds timeout) {
  hc::Request req;
  req.method = method;
  req.url = url(path);
  req.timeout = timeout;
  if (!body.empty()) {
    req.headers.Set("Content-Type", "application/json");
    req.body = std::move(body);
  }
  auto res = transport_->RoundTrip(req);
  if (!res) return Fail(res.error());
  if (res->status >= 400) return Fail(EngineError(res->status, res->reason, res->body));
  return res;
}

Result<std::string> Client::CreateContainer(const ContainerConfig& config,
                                            const std::string& name) {
  std::string path = "/containers/create";
  if (!name.empty()) path += "?name=" + Escape(name);
  auto res = send("POST", path, containerConfigJSON(config).dump(), kRequestTimeout);
  if (!res) return Fail(res.error());
  auto j = parseObject(res->body, "create");
  if (!j) return Fail(j.error());
  std::string id = text(*j, "Id");
  if (id.empty()) return Fail("the Docker Engine gave no container identifier");
  return id;
}

Status Client::PullImage(const std::string& image) {
  hc::Request req;
  req.method = "POST";
  req.url = url("/images/create?fromImage=" + Escape(image));
  std::string head_error;
  int status = 0;
  std::string reason;
  std::string body;  // kept only for an error answer, and for progress lines split over chunks
  std::string progress_error;
  auto on_head = [&](const hc::Response& head) {
    status = head.status;
    reason = head.reason;
    return true;
  };
  auto on_chunk = [&](std::string_view chunk) {
    body.append(chunk);
    if (status >= 400) return true;
    // Progress lines are JSON objects one after the other; a failure is one with "error".
    std::size_t nl;
    while ((nl = body.find('\n')) != std::string::npos) {
      auto line = json::parse(body.substr(0, nl), nullptr, false);
      body.erase(0, nl + 1);
      if (progress_error.empty() && line.is_object()) {
        std::string e = text(line, "error");
        if (!e.empty()) progress_error = e;
      }
    }
    return true;
  };
  auto res = transport_->Stream(req, on_chunk, on_head);
  if (!res) return Fail(res.error());
  if (status >= 400) return Fail(EngineError(status, reason, body));
  if (!body.empty() && progress_error.empty()) {
    auto line = json::parse(body, nullptr, false);
    if (line.is_object()) progress_error = text(line, "error");
  }
  if (!progress_error.empty()) return Fail(progress_error);
  return {};
}

Result<ContainerInfo> Client::InspectContainer(const std::string& id) {
  auto res = send("GET", "/containers/" + Escape(id) + "/json", "", kRequestTimeout);
  if (!res) return Fail(res.error());
  auto parsed = parseObject(res->body, "inspect");
  if (!parsed) return Fail(parsed.error());
  const json& j = *parsed;
  ContainerInfo info;
  info.Id = text(j, "Id");
  info.Name = text(j, "Name");
  info.Image = text(j, "Image");
  if (j.contains("State") && j["State"].is_object()) {
    const json& s = j["State"];
    info.State.Running = s.value("Running", false);
    info.State.ExitCode = s.contains("ExitCode") && s["ExitCode"].is_number_integer()
                              ? s["ExitCode"].get<int64_t>()
                              : 0;
    info.State.Status = text(s, "Status");
  }
  if (j.contains("Config") && j["Config"].is_object()) {
    const json& c = j["Config"];
    info.Config.Image = text(c, "Image");
    info.Config.Entrypoint = strings(c, "Entrypoint");
    info.Config.Cmd = strings(c, "Cmd");
    info.Config.Env = strings(c, "Env");
  }
  if (j.contains("HostConfig") && j["HostConfig"].is_object()) {
    const json& h = j["HostConfig"];
    info.HostConfig.Binds = strings(h, "Binds");
    info.HostConfig.VolumesFrom = strings(h, "VolumesFrom");
    info.HostConfig.Privileged = h.value("Privileged", false);
  }
  if (j.contains("Volumes") && j["Volumes"].is_object()) {
    for (const auto& [k, v] : j["Volumes"].items()) {
      if (v.is_string()) info.Volumes[k] = v.get<std::string>();
    }
  }
  if (info.Id.empty()) return Fail("the Docker Engine gave no container identifier");
  return info;
}

Status Client::StartContainer(const std::string& id, const HostConfig& host_config) {
  auto res = send("POST", "/containers/" + Escape(id) + "/start",
                  hostConfigJSON(host_config).dump(), kRequestTimeout);
  if (!res) return Fail(res.error());
  return {};
}

Result<std::unique_ptr<Stream>> Client::ContainerLogs(const std::string& id,
                                                      const LogOptions& options) {
  auto flag = [](bool b) { return b ? "1" : "0"; };
  hc::Request req;
  req.url = url("/containers/" + Escape(id) + "/logs?follow=" + flag(options.Follow) +
                "&stdout=" + flag(options.Stdout) + "&stderr=" + flag(options.Stderr) +
                "&timestamps=" + flag(options.Timestamps));
  return Stream::Open(transport_, std::move(req));
}

Status Client::StopContainer(const std::string& id, int seconds) {
  auto res = send("POST", "/containers/" + Escape(id) + "/stop?t=" + std::to_string(seconds), "",
                  kRequestTimeout + std::chrono::seconds(seconds));
  if (!res) return Fail(res.error());
  return {};
}

Status Client::KillContainer(const std::string& id, const std::string& signal) {
  auto res = send("POST", "/containers/" + Escape(id) + "/kill?signal=" + Escape(signal), "",
                  kRequestTimeout);
  if (!res) return Fail(res.error());
  return {};
}

Status Client::RemoveContainer(const std::string& id, bool force, bool volumes) {
  std::string path = "/containers/" + Escape(id);
  std::string sep = "?";
  if (force) {
    path += sep + "force=1";
    sep = "&";
  }
  if (volumes) path += sep + "v=1";
  auto res = send("DELETE", path, "", kRequestTimeout);
  if (!res) return Fail(res.error());
  return {};
}

}  // namespace kelpo::platform::docker
