// The blobs and agents tables.
#include "store/builtin/tables.h"

namespace kelpo::store::builtin {
namespace {

Result<Blob> scanBlob(sql::Rows& row) {
  Blob b;
  Bytes data;
  if (auto s = row.Take(b.ID, b.Path, data); !s) return Fail(s.error());
  b.Data = std::move(data.data);
  return b;
}

Result<Blob> getBlob(blobDB& db, const std::string& path) {
  return scanOne(
      query(db, "SELECT blob_id, blob_path, blob_data FROM blobs WHERE blob_path = ?", {path}),
      scanBlob);
}

Status createBlob(blobDB& db, Blob& b) {
  auto id = insert(db, "INSERT INTO blobs (blob_path, blob_data) VALUES (?,?)", "blob_id",
                   {b.Path, Bytes{b.Data}});
  if (!id) return Fail(id.error());
  b.ID = *id;
  return {};
}

Status updateBlob(blobDB& db, const Blob& b) {
  if (auto r = exec(db, "UPDATE blobs SET blob_path = ?, blob_data = ? WHERE blob_id = ?",
                    {b.Path, Bytes{b.Data}, b.ID});
      !r) {
    return Fail(r.error());
  }
  return {};
}

Result<Agent> scanAgent(sql::Rows& row) {
  Agent a;
  if (auto s = row.Take(a.ID, a.Addr, a.BuildID); !s) return Fail(s.error());
  return a;
}

}  // namespace

// --- blobs ---

Result<std::string> Blobstore::GetBlob(const std::string& path) {
  // A missing blob reads as no bytes; a failing database is not passed off as one.
  auto blob = getBlob(*db_, path);
  if (!blob) {
    if (blob.error().Is(ErrorKind::NoRows)) return std::string();
    return Fail(blob.error());
  }
  return std::move(blob->Data);
}

Result<std::unique_ptr<ReadCloser>> Blobstore::GetBlobReader(const std::string& path) {
  auto data = GetBlob(path);
  if (!data) return Fail(data.error());
  return std::unique_ptr<ReadCloser>(
      std::make_unique<platform::io::StringReader>(std::move(*data)));
}

Status Blobstore::SetBlob(const std::string& path, std::string_view data) {
  Blob blob = getBlob(*db_, path).value_or(Blob{});
  blob.Path = path;
  blob.Data = std::string(data);
  if (blob.ID == 0) return createBlob(*db_, blob);
  return updateBlob(*db_, blob);
}

Status Blobstore::SetBlobReader(const std::string& path, Reader& reader) {
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    auto n = reader.Read(buf);
    if (!n || *n == 0) break;  // a read error ends the stream: what came before is stored
    data.append(buf, *n);
  }
  return SetBlob(path, data);
}

Status Blobstore::DelBlob(const std::string& path) {
  auto blob = getBlob(*db_, path);
  if (!blob) return {};
  if (auto r = exec(*db_, "DELETE FROM blobs WHERE blob_id = ?", {blob->ID}); !r) {
    return Fail(r.error());
  }
  return {};
}

// --- agents ---

Result<std::string> Agentstore::Agent(const BuildPtr& build) {
  if (!build) return Fail(noRecord());
  auto agent = scanOne(query(*db_,
                             "SELECT agent_id, agent_addr, agent_build_id FROM agents WHERE "
                             "agent_build_id = ?",
                             {build->ID}),
                       scanAgent);
  if (!agent) return Fail(agent.error());
  return agent->Addr;
}

Status Agentstore::SetAgent(const BuildPtr& build, const std::string& addr) {
  if (!build) return Fail(noRecord());
  // A restarted build is taken by whichever agent polls it next; its live log must then be read
  // from that agent, so a later address replaces the earlier one.
  auto r = exec(*db_,
                "INSERT INTO agents (agent_addr, agent_build_id) VALUES (?,?) "
                "ON CONFLICT (agent_build_id) DO UPDATE SET agent_addr = excluded.agent_addr",
                {addr, build->ID});
  if (!r) return Fail(r.error());
  return {};
}

}  // namespace kelpo::store::builtin
