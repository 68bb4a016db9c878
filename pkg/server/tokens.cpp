#include "server/tokens.h"

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "server/context.h"
#include "server/session/session.h"
#include "store/store.h"
#include "types/json.h"

namespace kelpo::server {

namespace {

// A token record read from a request body: JSON by the record's keys, form values by the
// field names. Only the label is used.
struct TokenBody {
  types::Token token;
};

void from_json(const nlohmann::json& j, TokenBody& body) {
  if (auto st = types::FromJson(j, body.token); !st) throw std::runtime_error(st.error().Message());
}

void FromForm(const platform::net::Values& values, TokenBody& body) {
  http::BindField(values, "Kind", body.token.Kind);
  http::BindField(values, "Label", body.token.Label);
  http::BindField(values, "Expiry", body.token.Expiry);
  http::BindField(values, "Issued", body.token.Issued);
}

}  // namespace

void GetUserTokens(http::Context& c) {
  auto user = RequireUser(c);
  auto tokens = ToDatastore(c)->TokenList(user);
  if (!tokens) {
    c.AbortWithError(500, tokens.error());  // no tokens is an empty list, not an error
    return;
  }
  AnswerJSON(c, 200, types::ToJsonOrNull(*tokens));
}

void PostToken(http::Context& c) {
  auto user = RequireUser(c);
  TokenBody body;
  if (!c.Bind(body)) return;
  // Refused before anything is stored: the label goes into the signed token's JSON.
  if (RefuseText(c, "label", body.token.Label, store::MaxLabelChars)) return;

  auto token = std::make_shared<types::Token>();
  // GCC 12 at -O2 sees an overlapping copy in this assignment from a literal that cannot
  // happen (its -Wrestrict false positive on std::string).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
  token->Kind = types::TokenUser;
#pragma GCC diagnostic pop
  token->UserID = user->ID;
  token->Login = user->Login;
  token->Label = body.token.Label;
  token->Issued = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  if (auto st = ToDatastore(c)->AddToken(token); !st) {
    c.AbortWithError(500, st.error());
    return;
  }
  auto text = ToSession(c)->GenerateToken(*token);
  if (!text) {
    c.AbortWithError(400, text.error());
    return;
  }
  types::Json answer = types::ToJson(*token);
  answer["hash"] = *text;
  AnswerJSON(c, 200, answer);
}

void DelToken(http::Context& c) {
  auto user = RequireUser(c);
  auto db = ToDatastore(c);
  auto token = db->TokenLabel(user, c.Param("label"));
  if (!token) {
    AbortLookup(c, 404, token.error());
    return;
  }
  if (auto st = db->DelToken(*token); !st) {
    c.AbortWithError(500, st.error());  // deleting by identifier fails only with the database
    return;
  }
  c.SetStatus(200);
}

}  // namespace kelpo::server
