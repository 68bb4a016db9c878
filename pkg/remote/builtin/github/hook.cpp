// Hook deliveries: push and pull-request events into hook records. Payloads come from
// anyone who can reach the hook endpoint, so every member is read defensively.
#include <fmt/format.h>

#include <chrono>
#include <ctime>

#include "platform/http/request.h"
#include "remote/builtin/github/github.h"

namespace kelpo::remote::builtin::github {
namespace {

// Removes every occurrence found in one left-to-right pass. After an erase the following text has
// moved to the same index, so the search resumes there and not behind it. The pattern must not be
// empty: find would keep matching without the string getting shorter, and the loop would not end.
std::string ReplaceAll(std::string s, std::string_view from) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at)) {
    s.erase(at, from.size());
  }
  return s;
}

// The current time in UTC as "2015-06-01 12:34:56.000123456 +0000 UTC".
std::string NowText() {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
  // The cast truncates toward zero, which for times before 1970 lands after now. For -1.25 s it
  // gives -1 s; stepping back to -2 s leaves 750000000 ns, so the fraction is never negative.
  if (secs > now) secs -= std::chrono::seconds(1);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count();
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  // The reentrant form writes into the local tm; gmtime would use a buffer shared between threads,
  // and deliveries may be handled concurrently.
  gmtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0, hence the two corrections. The fraction is padded
  // to nine digits, so 123456 ns prints as "000123456".
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:09} +0000 UTC", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, nanos);
}

}  // namespace

// Covers both ways GitHub can deliver a hook: as a form with a "payload" field, or as a plain JSON
// body. The form value is tried first, and an empty one counts as absent.
std::string GetPayload(const platform::http::Request& request) {
  std::string payload = request.FormValue("payload");
  if (!payload.empty()) return payload;
  // A form-encoded body was consumed by the form parsing: nothing is left to read.
  const std::string& method = request.Method();
  // Form parsing takes the body for these three methods alone; a request with another method still
  // returns its body, whatever its content type.
  bool form_body = (method == "POST" || method == "PUT" || method == "PATCH") &&
                   (request.ContentType() == "application/x-www-form-urlencoded" ||
                    request.ContentType() == "multipart/form-data");
  if (form_body) return "";
  return request.Body();
}

// A successful null result means the delivery was understood but calls for no build. Callers must
// test for it before using the hook, separately from testing for an error.
Result<std::shared_ptr<types::Hook>> GitHub::Hook(const platform::http::Request& request) {
  std::string event = request.Header("X-Github-Event");
  if (event == "pull_request") return pullRequest(request);
  if (event == "push") return push(request);
  return std::shared_ptr<types::Hook>();
}

Result<std::shared_ptr<types::Hook>> GitHub::push(const platform::http::Request& request) {
  auto doc = ParseJson(GetPayload(request));
  if (!doc) return Fail(doc.error());
  // One Reader is used for the whole document. Reads are not checked one by one; Err is asked once
  // after the last of them, and none of the values may be used before that.
  Reader r;
  const Json* root = r.Root(*doc, "pushHook");
  std::string ref = r.String(root, "ref", "pushHook.ref");
  bool deleted = r.Bool(root, "deleted", "pushHook.deleted");
  // The pointer is handed on to the reads below without a check here. A push that deletes a branch
  // has a null head_commit, so those reads must cope with an absent object.
  const Json* head = r.Object(root, "head_commit", "pushHook.head_commit");
  std::string sha = r.String(head, "id", "head_commit.id");
  std::string message = r.String(head, "message", "head_commit.message");
  std::string timestamp = r.String(head, "timestamp", "head_commit.timestamp");
  const Json* author = r.Object(head, "author", "head_commit.author");
  // The value is dropped; the read is made for whatever problem Reader may record about it.
  r.String(author, "name", "author.name");
  std::string author_email = r.String(author, "email", "author.email");
  std::string author_login = r.String(author, "username", "author.username");
  const Json* committer = r.Object(head, "committer", "head_commit.committer");
  for (const char* k : {"name", "email", "username"}) r.String(committer, k, "committer");
  const Json* repo = r.Object(root, "repository", "pushHook.repository");
  const Json* owner = r.Object(repo, "owner", "repository.owner");
  std::string owner_login = r.String(owner, "login", "owner.login");
  std::string owner_name = r.String(owner, "name", "owner.name");
  std::string name = r.String(repo, "name", "repository.name");
  std::string full_name = r.String(repo, "full_name", "repository.full_name");
  r.String(repo, "language", "repository.language");
  bool is_private = r.Bool(repo, "private", "repository.private");
  std::string html_url = r.String(repo, "html_url", "repository.html_url");
  std::string clone_url = r.String(repo, "clone_url", "repository.clone_url");
  std::string default_branch = r.String(repo, "default_branch", "repository.default_branch");
  if (r.Err()) return Fail(*r.Err());

  // Tested after the error check, so a malformed deletion is still reported. A deleted branch has
  // no head commit to build.
  if (deleted) return std::shared_ptr<types::Hook>();

  auto out_repo = std::make_shared<types::Repo>();
  // Either member may name the owner in a push payload; login wins and name fills in when login is
  // empty.
  out_repo->Owner = owner_login.empty() ? owner_name : owner_login;
  out_repo->Name = name;
  out_repo->FullName = full_name;
  out_repo->Link = html_url;
  out_repo->Private = is_private;
  out_repo->Clone = clone_url;
  out_repo->Branch = default_branch;

  auto commit = std::make_shared<types::Commit>();
  commit->Sha = sha;
  commit->Ref = ref;
  // "refs/heads/feature/x" becomes "feature/x". A ref without the prefix, such as "refs/tags/v1",
  // stays whole.
  commit->Branch = ReplaceAll(ref, "refs/heads/");
  commit->Message = message;
  commit->Timestamp = timestamp;
  commit->Author = std::make_shared<types::Author>();
  commit->Author->Login = author_login;
  commit->Author->Email = author_email;
  commit->Remote = clone_url;

  // Compares the full ref, so just the branch that holds GitHub Pages output is skipped;
  // "refs/heads/gh-pages-test" would still give a hook.
  if (ref == "refs/heads/gh-pages") return std::shared_ptr<types::Hook>();

  auto hook = std::make_shared<types::Hook>();
  hook->Repo = out_repo;
  hook->Commit = commit;
  return hook;
}

Result<std::shared_ptr<types::Hook>> GitHub::pullRequest(const platform::http::Request& request) {
  auto doc = ParseJson(GetPayload(request));
  if (!doc) return Fail(doc.error());
  Reader r;
  const Json* root = r.Root(*doc, "pullRequestHook");
  std::string action = r.String(root, "action", "pullRequestHook.action");
  const Json* pr = r.Object(root, "pull_request", "pullRequestHook.pull_request");
  int64_t number = r.Int(pr, "number", "pull_request.number");
  std::string state = r.String(pr, "state", "pull_request.state");
  std::string title = r.String(pr, "title", "pull_request.title");
  const Json* head = r.Object(pr, "head", "pull_request.head");
  std::string head_ref = r.String(head, "ref", "head.ref");
  std::string head_sha = r.String(head, "sha", "head.sha");
  // In a pull request from a fork this is the fork's address, not that of the repository receiving
  // it. The inner Object result goes straight into String, as the head repository can be null once
  // a fork is deleted.
  std::string head_clone =
      r.String(r.Object(head, "repo", "head.repo"), "clone_url", "repo.clone_url");
  std::string head_login = r.String(r.Object(head, "user", "head.user"), "login", "user.login");
  const Json* base = r.Object(pr, "base", "pull_request.base");
  std::string base_ref = r.String(base, "ref", "base.ref");
  std::string base_sha = r.String(base, "sha", "base.sha");
  std::string base_clone =
      r.String(r.Object(base, "repo", "base.repo"), "clone_url", "repo.clone_url");
  const Json* repo = r.Object(root, "repository", "pullRequestHook.repository");
  std::string owner = r.String(r.Object(repo, "owner", "repository.owner"), "login", "owner.login");
  std::string name = r.String(repo, "name", "repository.name");
  std::string full_name = r.String(repo, "full_name", "repository.full_name");
  std::string html_url = r.String(repo, "html_url", "repository.html_url");
  std::string clone_url = r.String(repo, "clone_url", "repository.clone_url");
  bool is_private = r.Bool(repo, "private", "repository.private");
  std::string default_branch = r.String(repo, "default_branch", "repository.default_branch");
  // Checked before the action, so a malformed payload is an error even for an action that would be
  // ignored.
  if (r.Err()) return Fail(*r.Err());

  // These are the two actions after which there is new code to build: a new pull request, or new
  // commits on an existing one. Others, such as "closed" or "labeled", give the null result.
  if (action != "opened" && action != "synchronize") return std::shared_ptr<types::Hook>();
  if (state != "open") return std::shared_ptr<types::Hook>();

  auto out_repo = std::make_shared<types::Repo>();
  out_repo->Owner = owner;
  out_repo->Name = name;
  out_repo->FullName = full_name;
  out_repo->Link = html_url;
  out_repo->Private = is_private;
  out_repo->Clone = clone_url;
  // The same fallback as in GitHub::Repo, so both sources agree on the branch of a repository that
  // names none.
  out_repo->Branch = default_branch.empty() ? "master" : default_branch;

  auto commit = std::make_shared<types::Commit>();
  commit->Sha = head_sha;
  // For number 7 this is "refs/pull/7/merge", the ref where GitHub keeps the trial merge with the
  // base branch. Sha above is the head's own commit, so the two do not name the same commit.
  commit->Ref = fmt::format("refs/pull/{}/merge", number);
  commit->Branch = head_ref;
  // No commit time is read from this payload, so the time of handling the delivery is used. A
  // push, by contrast, copies the timestamp GitHub sent.
  commit->Timestamp = NowText();
  commit->Author = std::make_shared<types::Author>();
  // Email stays empty here because no address is read from the payload.
  commit->Author->Login = head_login;
  commit->Remote = head_clone;

  auto pull = std::make_shared<types::PullRequest>();
  pull->Number = number;
  pull->Title = title;
  // Base describes the branch being merged into. GitHub sends its ref as a bare name such as
  // "main", so Ref has no "refs/heads/" prefix, unlike the Ref of a pushed branch.
  pull->Base = std::make_shared<types::Commit>();
  pull->Base->Sha = base_sha;
  pull->Base->Ref = base_ref;
  pull->Base->Remote = base_clone;

  auto hook = std::make_shared<types::Hook>();
  hook->Repo = out_repo;
  hook->Commit = commit;
  // Setting this member is what tells a pull-request hook from a push hook, where push leaves it
  // unset.
  hook->PullRequest = pull;
  return hook;
}

}  // namespace kelpo::remote::builtin::github
