#pragma once
// The bodies of the management API's writing routes and the queries of two of
// its reading routes. They are only read, and handed over as read: nothing is
// trimmed, defaulted or judged here; the handlers do that.
#include <boost/describe/class.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai-core/config/profile.hpp"
#include "ai-core/json/record.hpp"

namespace tavrin {

namespace calibration {

// POST /api/v1/models/{id}/calibration
struct Request {
  Profile profile;
  std::string backend;
  static constexpr std::string_view record_name = "Request";
};
BOOST_DESCRIBE_STRUCT(Request, (), (profile, backend))

}  // namespace calibration

namespace component_storage {

// POST /api/v1/component-storage/folders
struct Browse {
  std::optional<std::string> path;
  static constexpr std::string_view record_name = "Browse";
};
BOOST_DESCRIBE_STRUCT(Browse, (), (path))

// POST /api/v1/component-storage/folders/create
struct Create {
  std::string parent;
  std::string name;
  static constexpr std::string_view record_name = "Create";
};
BOOST_DESCRIBE_STRUCT(Create, (), (parent, name))

// POST /api/v1/component-storage/preview
struct Preview {
  std::string root;
  static constexpr std::string_view record_name = "Preview";
};
BOOST_DESCRIBE_STRUCT(Preview, (), (root))

// PUT /api/v1/component-storage
struct Change {
  std::string root;
  std::uint64_t revision = 0;
  std::string plan_token;
  std::optional<bool> move_existing;
  static constexpr std::string_view record_name = "Change";
};
BOOST_DESCRIBE_STRUCT(Change, (), (root, revision, plan_token, move_existing))

}  // namespace component_storage

namespace security {

// POST /api/v1/security/login
struct Login {
  std::string username;
  std::string password;
  static constexpr std::string_view record_name = "Login";
};
BOOST_DESCRIBE_STRUCT(Login, (), (username, password))

// PUT /api/v1/security/password
struct Password {
  std::uint64_t revision = 0;
  bool enabled = false;
  std::optional<std::string> username;
  std::optional<std::string> password;
  // The ids of the keys made while management was open that a password set
  // after none keeps; it revokes the others.
  std::optional<std::vector<std::string>> keep_clients;
  static constexpr std::string_view record_name = "Password";
  // Not in the array form of the releases before.
  static constexpr std::array<std::string_view, 1> defaulted_members{"keep_clients"};
};
BOOST_DESCRIBE_STRUCT(Password, (), (revision, enabled, username, password, keep_clients))

// POST /api/v1/clients
struct NewClient {
  std::string name;
  std::vector<std::string> scopes;  // any words; the handler decides
  static constexpr std::string_view record_name = "NewClient";
};
BOOST_DESCRIBE_STRUCT(NewClient, (), (name, scopes))

}  // namespace security

namespace catalog {

// POST /api/v1/catalog/refresh, whose body may be left out
struct Refresh {
  std::optional<std::string> search;
  std::optional<std::vector<std::string>> repositories;
  static constexpr std::string_view record_name = "CatalogRefresh";
};
BOOST_DESCRIBE_STRUCT(Refresh, (), (search, repositories))

}  // namespace catalog

namespace installations {

// POST /api/v1/installations/preview and POST /api/v1/installations
struct Install {
  std::string offer;
  std::optional<std::string> engine;
  std::optional<std::string> plan_token;
  static constexpr std::string_view record_name = "Install";
};
BOOST_DESCRIBE_STRUCT(Install, (), (offer, engine, plan_token))

}  // namespace installations

namespace updates {

// POST /api/v1/updates; shares only its name with the installations body.
struct Install {
  std::string offer;
  static constexpr std::string_view record_name = "Install";
};
BOOST_DESCRIBE_STRUCT(Install, (), (offer))

}  // namespace updates

// GET /api/v1/inference/models
struct InferenceModelsQuery {
  std::optional<std::string> model;
  std::optional<std::uint32_t> context_window;
};
BOOST_DESCRIBE_STRUCT(InferenceModelsQuery, (), (model, context_window))

// GET /api/v1/models/{id}/backends
struct BackendsQuery {
  std::optional<std::string> engine;
};
BOOST_DESCRIBE_STRUCT(BackendsQuery, (), (engine))

}  // namespace tavrin
