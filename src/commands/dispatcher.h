// The command dispatcher: the program's own commands as a table of rows, and the machinery
// that turns one page call into one answer.
//
// A row names a command, says whether it runs on the main thread (sync) or as a task on the
// worker pool, lists its parameters in the body's order and holds the body:
//
//   table.sync("server_log_system", server_log_system, state<LogBuffer>("buffer"), app(),
//              arg<std::string>("text"));
//
// Parameters: app() is the application, state<T>(key) the registered T, arg<T>(key) a
// required JSON argument, opt<T>(key) an optional one (absent and null give none). Names and
// keys are string literals, which the table refers to rather than copies. The row
// builder refuses at compile time a body whose parameters do not match the list. Bodies
// return nothing, a value (written as compact JSON), RawBytes, or a Result of either; an
// error text is the call's rejection as it stands.
//
// Every call that reaches a row gets exactly one answer: the first parameter that cannot
// be filled rejects it before the body runs, and a body that throws goes to the panic path
// and is rejected with "command {} panicked: {}".
#pragma once

#include <array>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"
#include "base/result.h"
#include "base/source_location.h"
#include "platform/framework/app.h"
#include "platform/framework/invoke.h"

namespace ubo::commands {

// The shortest and longest command names; other names are never looked up.
inline constexpr std::size_t min_name_length = 7;
inline constexpr std::size_t max_name_length = 27;

// A reply that the page receives as a binary buffer, not as JSON.
struct RawBytes {
  std::string bytes;
};

enum class Exec { sync, task };

// A string literal: text that lives as long as the program, so that a row refers to its name
// and keys where they stand instead of copying them.
class StaticText {
 public:
  template <std::size_t N>
  consteval StaticText(const char (&text)[N]) : view_(text, N - 1) {}
  constexpr std::string_view view() const { return view_; }

 private:
  std::string_view view_;
};

// What a row reads, in the body's order: the row as data.
struct ParamInfo {
  enum class Kind { app, state, arg, opt };
  Kind kind = Kind::app;
  std::string_view key;  // "app" for the application
};

// Runs one call of one row: reads the parameters, runs the body and answers the call.
class CommandHandler {
 public:
  virtual ~CommandHandler() = default;
  virtual void run(platform::App& app, platform::CommandCall& call) const = 0;
};

// The name is a literal; the parameters are held by the handler, which the row keeps.
struct CommandRow {
  std::string_view name;
  Exec exec = Exec::sync;
  std::span<const ParamInfo> params;
  std::shared_ptr<const CommandHandler> handler;
};

namespace detail {

// Fixed texts of the command layer.
std::string bytes_payload_error(std::string_view command, std::string_view key);
std::string missing_key_error(std::string_view command, std::string_view key);
std::string invalid_args_error(std::string_view key, std::string_view command,
                               std::string_view inner);
std::string state_missing_error(std::string_view key, std::string_view command);

// Hands the panic to the application's panic path (message: what() of `thrown`, else
// "unknown panic"; place: `where`, the catch site, as no throw site is recorded) and
// rejects the call with "command {} panicked: {}" (what(), else "unknown error").
void report_panic(platform::App& app, platform::ReplyChannel& reply, std::string_view command,
                  const std::exception* thrown,
                  const base::SourceLocation& where = base::SourceLocation::current());

// What a parameter reads from while its row runs.
struct Context {
  platform::App& app;
  const platform::Payload& payload;
  std::string_view command;
  std::string error;
};

// The value under key, or a rejection text when it cannot be read at all; nullptr for an
// absent key.
bool find_arg(Context& ctx, std::string_view key, const json::Value*& out);

template <class T>
bool decode_into(Context& ctx, std::string_view key, const json::Value& value, T& out) {
  auto decoded = json::decode_value<T>(value);
  if (!decoded) {
    ctx.error = invalid_args_error(key, ctx.command, decoded.error());
    return false;
  }
  out = std::move(decoded).value();
  return true;
}

// A body parameter type P takes a decoded value of type T when it is T by value, a const
// reference or an rvalue reference: never a non-const lvalue reference.
template <class P, class T>
inline constexpr bool takes_value_v =
    std::is_same_v<std::remove_cvref_t<P>, T> &&
    !(std::is_lvalue_reference_v<P> && !std::is_const_v<std::remove_reference_t<P>>);

}  // namespace detail

// ---------------------------------------------------------------------------------------
// Parameters.

struct AppParam {
  using Held = platform::App*;
  using Passed = platform::App&;
  template <class P>
  static constexpr bool accepts = std::is_same_v<P, platform::App&>;

  ParamInfo info() const { return {ParamInfo::Kind::app, "app"}; }
  bool fetch(detail::Context& ctx, Held& out) const {
    out = &ctx.app;
    return true;
  }
  static Passed pass(Held& held) { return *held; }
};

template <class T>
struct StateParam {
  using Held = T*;
  using Passed = T&;
  template <class P>
  static constexpr bool accepts = std::is_same_v<P, T&>;

  std::string_view key;
  ParamInfo info() const { return {ParamInfo::Kind::state, key}; }
  bool fetch(detail::Context& ctx, Held& out) const {
    out = ctx.app.template try_state<T>();
    if (out) return true;
    ctx.error = detail::state_missing_error(key, ctx.command);
    return false;
  }
  static Passed pass(Held& held) { return *held; }
};

template <class T>
struct ArgParam {
  using Held = T;
  using Passed = T&&;
  template <class P>
  static constexpr bool accepts = detail::takes_value_v<P, T>;

  std::string_view key;
  ParamInfo info() const { return {ParamInfo::Kind::arg, key}; }
  bool fetch(detail::Context& ctx, Held& out) const {
    const json::Value* value = nullptr;
    if (!detail::find_arg(ctx, key, value)) return false;
    if (!value) {
      ctx.error =
          detail::invalid_args_error(key, ctx.command, detail::missing_key_error(ctx.command, key));
      return false;
    }
    return detail::decode_into(ctx, key, *value, out);
  }
  static Passed pass(Held& held) { return std::move(held); }
};

template <class T>
struct OptParam {
  using Held = std::optional<T>;
  using Passed = std::optional<T>&&;
  template <class P>
  static constexpr bool accepts = detail::takes_value_v<P, std::optional<T>>;

  std::string_view key;
  ParamInfo info() const { return {ParamInfo::Kind::opt, key}; }
  bool fetch(detail::Context& ctx, Held& out) const {
    const json::Value* value = nullptr;
    if (!detail::find_arg(ctx, key, value)) return false;
    if (!value || value->is_null()) {
      out.reset();
      return true;
    }
    T decoded{};
    if (!detail::decode_into(ctx, key, *value, decoded)) return false;
    out = std::move(decoded);
    return true;
  }
  static Passed pass(Held& held) { return std::move(held); }
};

inline AppParam app() { return {}; }
template <class T>
StateParam<T> state(StaticText key) {
  return {key.view()};
}
template <class T>
ArgParam<T> arg(StaticText key) {
  return {key.view()};
}
template <class T>
OptParam<T> opt(StaticText key) {
  return {key.view()};
}

// ---------------------------------------------------------------------------------------
// Compile-time checks of a row against its body.

namespace detail {

template <class... A>
struct TypeList {};

// The parameter types of a function pointer or of a callable with one fixed operator();
// unknown for generic lambdas, which are then only checked for invocability.
template <class F, class = void>
struct Signature {
  static constexpr bool known = false;
};
template <class R, class... A>
struct Signature<R (*)(A...)> {
  static constexpr bool known = true;
  using Args = TypeList<A...>;
};
template <class R, class... A>
struct Signature<R (*)(A...) noexcept> : Signature<R (*)(A...)> {};

template <class M>
struct MemberSignature {
  static constexpr bool known = false;
};
template <class R, class C, class... A>
struct MemberSignature<R (C::*)(A...) const> {
  static constexpr bool known = true;
  using Args = TypeList<A...>;
};
template <class R, class C, class... A>
struct MemberSignature<R (C::*)(A...) const noexcept> : MemberSignature<R (C::*)(A...) const> {};
template <class F>
struct Signature<F, std::void_t<decltype(&F::operator())>>
    : MemberSignature<decltype(&F::operator())> {};

template <class List, class... Params>
struct ParamsMatch : std::false_type {};
template <class... A, class... Params>
requires(sizeof...(A) == sizeof...(Params)) struct ParamsMatch<TypeList<A...>, Params...>
    : std::bool_constant<(Params::template accepts<A> && ...)> {
};

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {
  using Value = T;
};

template <class T>
concept JsonWritable = requires(json::Writer& w, const T& v) {
  json::Codec<T>::write(w, v);
};

template <class T>
constexpr bool replyable_value() {
  if constexpr (std::is_same_v<T, RawBytes>)
    return true;
  else
    return JsonWritable<T>;
}

template <class R>
constexpr bool replyable() {
  if constexpr (std::is_void_v<R>)
    return true;
  else if constexpr (IsResult<R>::value) {
    using V = typename IsResult<R>::Value;
    return std::is_void_v<V> || replyable_value<V>();
  } else
    return replyable_value<R>();
}

}  // namespace detail

// Whether `body` can be the body of a row with these parameters: invocable with them and,
// when its parameter list can be seen, taking exactly one parameter per entry, in order,
// of the matching type (App&, T&, and T by value, const& or && for arguments).
namespace detail {

template <class Body, class... Params>
constexpr bool body_fits() {
  using Sig = Signature<std::decay_t<Body>>;
  if constexpr (!std::is_invocable_v<const std::decay_t<Body>&, typename Params::Passed...>)
    return false;
  else if constexpr (Sig::known)
    return ParamsMatch<typename Sig::Args, Params...>::value;
  else
    return true;
}

}  // namespace detail

template <class Body, class... Params>
inline constexpr bool body_fits_v = detail::body_fits<Body, Params...>();

// ---------------------------------------------------------------------------------------
// Replies.

namespace detail {

template <class T>
void send_value(platform::ReplyChannel& reply, T&& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<V, RawBytes>)
    reply.resolve_bytes(std::forward<T>(value).bytes);
  else
    reply.resolve_json(json::encode_compact<V>(value));
}

template <class R>
void send_result(platform::ReplyChannel& reply, R&& result) {
  using V = std::remove_cvref_t<R>;
  if constexpr (IsResult<V>::value) {
    if (!result.ok()) {
      reply.reject(result.error());
    } else if constexpr (std::is_void_v<typename IsResult<V>::Value>) {
      reply.resolve_null();
    } else {
      send_value(reply, std::forward<R>(result).value());
    }
  } else {
    send_value(reply, std::forward<R>(result));
  }
}

template <class Body, class... Params>
class RowHandler final : public CommandHandler {
 public:
  RowHandler(std::string_view name, Body body, std::tuple<Params...> params)
      : name_(name),
        body_(std::move(body)),
        params_(std::move(params)),
        infos_(std::apply(
            [](const Params&... p) {
              return std::array<ParamInfo, sizeof...(Params)>{p.info()...};
            },
            params_)) {}
  // The row's parameters are a view of this handler's list, so it stays where it was made.
  RowHandler(const RowHandler&) = delete;
  RowHandler& operator=(const RowHandler&) = delete;

  std::string_view name() const { return name_; }
  std::span<const ParamInfo> params() const { return infos_; }

  void run(platform::App& app, platform::CommandCall& call) const override {
    try {
      run_body(app, call, std::index_sequence_for<Params...>{});
    } catch (const std::exception& e) {
      report_panic(app, call.reply, name_, &e);
    } catch (...) {
      report_panic(app, call.reply, name_, nullptr);
    }
  }

 private:
  template <std::size_t... I>
  void run_body(platform::App& app, platform::CommandCall& call, std::index_sequence<I...>) const {
    Context ctx{app, call.payload, name_, {}};
    std::tuple<typename Params::Held...> held;
    // Left to right, stopping at the first parameter that cannot be filled.
    bool filled = (std::get<I>(params_).fetch(ctx, std::get<I>(held)) && ...);
    if (!filled) {
      call.reply.reject(std::move(ctx.error));
      return;
    }
    using R = std::invoke_result_t<const Body&, typename Params::Passed...>;
    if constexpr (std::is_void_v<R>) {
      std::invoke(body_, Params::pass(std::get<I>(held))...);
      call.reply.resolve_null();
    } else {
      send_result(call.reply, std::invoke(body_, Params::pass(std::get<I>(held))...));
    }
  }

  std::string_view name_;  // a literal
  Body body_;
  std::tuple<Params...> params_;
  std::array<ParamInfo, sizeof...(Params)> infos_;  // of params_, in their order
};

}  // namespace detail

// ---------------------------------------------------------------------------------------
// The table.

class CommandTable;

// Adds one feature area's rows.
using RowBuilder = void (*)(CommandTable&);

class CommandTable {
 public:
  // A command that runs on the calling (main) thread and answers before dispatch returns.
  template <class Body, class... Params>
  CommandTable& sync(StaticText name, Body body, Params... params) {
    return row<Body, Params...>(Exec::sync, name.view(), std::move(body), std::move(params)...);
  }
  // A command whose parameters, body and answer run in a task on the worker pool.
  template <class Body, class... Params>
  CommandTable& task(StaticText name, Body body, Params... params) {
    return row<Body, Params...>(Exec::task, name.view(), std::move(body), std::move(params)...);
  }

  // Takes the call when its name is a command of the table (true, also when the call is
  // then rejected); otherwise leaves it as it is for the framework to answer (false).
  bool dispatch(platform::App& app, platform::CommandCall& call) const;

  // The row of exactly this name, or nullptr.
  const CommandRow* find(std::string_view name) const;
  // In ascending byte order of name.
  const std::vector<CommandRow>& rows() const { return rows_; }
  std::size_t size() const { return rows_.size(); }

 private:
  template <class Body, class... Params>
  CommandTable& row(Exec exec, std::string_view name, Body body, Params... params) {
    static_assert(
        std::is_invocable_v<const Body&, typename Params::Passed...>,
        "command body cannot be called with the declared parameters: list one app(), "
        "state<T>(key), arg<T>(key) or opt<T>(key) per body parameter, in the body's order");
    static_assert(body_fits_v<Body, Params...>,
                  "command body parameters do not match the declared ones: app() takes "
                  "platform::App&, state<T> takes T&, arg<T> takes T (by value, const& or &&), "
                  "opt<T> takes std::optional<T> likewise, in the body's order");
    using R = std::invoke_result_t<const Body&, typename Params::Passed...>;
    static_assert(detail::replyable<R>(),
                  "command body must return void, Status, RawBytes, a value with a JSON "
                  "writer, or Result<T> of RawBytes or such a value");
    auto handler = std::make_shared<const detail::RowHandler<Body, Params...>>(
        name, std::move(body), std::tuple<Params...>(std::move(params)...));
    add(CommandRow{handler->name(), exec, handler->params(), handler});
    return *this;
  }

  friend CommandTable build_command_table(std::span<const RowBuilder> builders);

  // Aborts on a name outside 7-27 characters or already in the table: a table that
  // cannot be built is a defect of the program, not of a call.
  void add(CommandRow row);
  // Puts the rows added while `unsorted_` in order once, with the same check for a name
  // given twice.
  void sort_rows();

  std::vector<CommandRow> rows_;
  // While a whole table is built, rows are appended and sorted once at the end, instead of
  // each being put in its place.
  bool unsorted_ = false;
};

// The program's table, from the row builders of every area, in the order given.
CommandTable build_command_table(std::span<const RowBuilder> builders);

}  // namespace ubo::commands
