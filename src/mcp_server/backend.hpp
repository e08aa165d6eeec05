// The MCP layer's one way into the rest of the program. Every operation may be called from many threads at once;
// the network operations block until the service answers, so callers run them on blocking threads.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/connection.hpp"
#include "clients/atp_client.hpp"
#include "data/catalog.hpp"
#include "clients/oic_client.hpp"
#include "records/query_types.hpp"
#include "shell/shell.hpp"

namespace mcp_server {

using query::QueryParam;
using query::QueryResult;

using connections::Connection;
using connections::ConnectionInput;

class Backend {
 public:
  virtual ~Backend() = default;

  virtual std::expected<std::vector<Connection>, std::string> connections() = 0;
  virtual std::expected<Connection, std::string> create_connection(ConnectionInput input) = 0;
  virtual std::expected<Connection, std::string> update_connection(const std::string& id, ConnectionInput input) = 0;
  virtual std::expected<void, std::string> delete_connection(const std::string& id) = 0;
  // Runs `work`, which may call the connection operations above, as one step that no other change of the saved
  // connections comes between. The default serialises the callers of this backend only.
  virtual std::expected<void, std::string> with_connections_locked(const std::function<void()>& work);
  // One page of SQL through the program's query entry point, which picks the client by the connection's kind.
  virtual std::expected<QueryResult, std::string> run_page(const Connection& c, const std::string& sql,
                                                           const std::vector<QueryParam>& params, std::int64_t offset,
                                                           std::int64_t page_size, std::uint32_t row_cap) = 0;
  // The connection's loaded table catalog: its status, a search of its tables, and one table's columns (which may
  // ask the instance when the catalog does not hold them yet).
  virtual std::expected<metadata::MetadataStatus, std::string> metadata_status(const Connection& c) = 0;
  virtual std::expected<std::vector<metadata::TableMeta>, std::string> find_tables(const Connection& c,
                                                                                   const std::string& search,
                                                                                   std::uint64_t limit) = 0;
  virtual std::expected<std::vector<metadata::ColumnInfo>, std::string> table_columns(const Connection& c,
                                                                                      const std::string& table) = 0;
  // One SOAP request to the report service; the whole answer text.
  virtual std::expected<std::string, std::string> report_service_request(const Connection& c,
                                                                         const std::string& operation,
                                                                         std::string envelope) = 0;
  // One Integration Cloud REST request; the answer's bytes.
  virtual std::expected<std::string, std::string> oic_request(const Connection& c, oic_client::OicRequest request) = 0;
  // One SQL text through ORDS REST-enabled SQL, sent as it is and without binds.
  virtual std::expected<atp_client::SqlResult, std::string> run_ords_sql(const Connection& c,
                                                                         const std::string& sql) = 0;
  virtual void emit_activity(nlohmann::json value) = 0;
  // The folder that holds the program's own files, which no file an agent names may reach; nothing when unknown.
  virtual std::optional<std::filesystem::path> data_folder() = 0;

 private:
  std::recursive_mutex connections_mutex_;
};

// What the program's backend forwards to.
struct Services {
  std::shared_ptr<shell::Shell> shell;
  std::shared_ptr<metadata::MetadataCache> metadata;
};

// The program's implementation: forwards every operation to the services; it keeps no state of its own, so every
// call reads the connections, the catalog or the remote service afresh.
class ShellBackend : public Backend {
 public:
  explicit ShellBackend(Services services) : services_(std::move(services)) {}

  std::expected<std::vector<Connection>, std::string> connections() override;
  std::expected<Connection, std::string> create_connection(ConnectionInput input) override;
  std::expected<Connection, std::string> update_connection(const std::string& id, ConnectionInput input) override;
  std::expected<void, std::string> delete_connection(const std::string& id) override;
  // Under the lock of the connections file, which the window's own connection commands take too.
  std::expected<void, std::string> with_connections_locked(const std::function<void()>& work) override;
  std::expected<QueryResult, std::string> run_page(const Connection& c, const std::string& sql,
                                                   const std::vector<QueryParam>& params, std::int64_t offset,
                                                   std::int64_t page_size, std::uint32_t row_cap) override;
  std::expected<metadata::MetadataStatus, std::string> metadata_status(const Connection& c) override;
  std::expected<std::vector<metadata::TableMeta>, std::string> find_tables(const Connection& c,
                                                                           const std::string& search,
                                                                           std::uint64_t limit) override;
  std::expected<std::vector<metadata::ColumnInfo>, std::string> table_columns(const Connection& c,
                                                                              const std::string& table) override;
  std::expected<std::string, std::string> report_service_request(const Connection& c, const std::string& operation,
                                                                 std::string envelope) override;
  std::expected<std::string, std::string> oic_request(const Connection& c, oic_client::OicRequest request) override;
  std::expected<atp_client::SqlResult, std::string> run_ords_sql(const Connection& c, const std::string& sql) override;
  void emit_activity(nlohmann::json value) override;
  std::optional<std::filesystem::path> data_folder() override;

 private:
  Services services_;
};

}  // namespace mcp_server
