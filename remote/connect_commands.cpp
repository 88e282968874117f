// The command adapters of connecting, closing and the saved passwords: each reads its
// arguments and hands them to the body.
#include "app/args.hpp"
#include "app/router/handlers.hpp"
#include "app/pool.hpp"
#include "remote/password_store.hpp"
#include "remote/session.hpp"

namespace qv {

// The password is moved into a Secret, and then the argument's own buffer is zeroed, so the plain
// text does not stay in that string.
Answer cmd_remote_connect(AppState& st, const CommandCall& call) {
  Args a(call);
  QV_TRY(spec, read_spec(a));
  QV_TRY(password, a.opt_text("password"));
  QV_TRY(save, a.flag("save"));
  QV_TRY(trust, a.opt_text("trust"));
  ConnectRequest req{std::move(spec), std::nullopt, save, std::move(trust)};
  if (password) {
    req.password = Secret(*password);
    explicit_bzero(password->data(), password->size());
  }
  QV_TRY(out, remote_connect(st, std::move(req)));
  return Answer::json(out);
}

// Answers null whatever remote_close finds for the id.
Answer cmd_remote_close(AppState& st, const CommandCall& call) {
  Args a(call);
  QV_TRY(id, a.u32("id"));
  remote_close(st, id);
  return Answer::null();
}

// The saved-password lookup is keyed by account_text and runs through run_blocking_task, and the
// lambda captures the account by value.
Answer cmd_remote_has_password(AppState&, const CommandCall& call) {
  Args a(call);
  QV_TRY(spec, read_spec(a));
  const std::string account = account_text(spec);
  auto has = run_blocking_task([account] { return has_saved_password(account); });
  if (!has.ok()) return Answer::error(has.error());
  return Answer::json_text(*has ? "true" : "false");
}

// Same account key as the lookup above, so a record that differs only in host case or in an absent
// or zero port forgets the same entry.
Answer cmd_remote_forget_password(AppState&, const CommandCall& call) {
  Args a(call);
  QV_TRY(spec, read_spec(a));
  const std::string account = account_text(spec);
  auto forgot = run_blocking_task([account] { return forget_saved_password(account); });
  if (!forgot) return Answer::error(forgot.error());
  return Answer::null();
}

}  // namespace qv
