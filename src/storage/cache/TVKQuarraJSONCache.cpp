/*
 * Keeps JSON records in a per-cache SQL table. Each declared field becomes a column extracted from
 * the record, an "id" field is added when absent and made the primary key, and the whole record is
 * kept in a trailing JSON column. Writes in cache turn records into entries of field values and
 * then into rows via databaseValue; reads in query rebuild entries from those columns and reparse
 * the stored JSON. Every database step runs inside an openDatabase callback, and results reach the
 * caller's handler through callOnMain together with the session value captured when the call
 * began. fields_ and jsonTable_ are shared by all operations; reindexWithFields rewrites the table
 * and then either adopts the new fields or restores the old column list.
 */
#include "quarra/TVKQuarraJSONCache.h"

#include <strings.h>

#include <regex>

#include "auth/TVKQuarraAuthManager.h"
#include "quarra/TVKErrors.h"
#include "log/TVKQuarraLoggerInternal.h"
#include "quarra/TVKQuarraFileCache.h"
#include "storage/cache/TVKCacheTable.h"
#include "storage/db/SQDatabase.h"

namespace quarra {

namespace {

// Column that holds each record's full serialized JSON; it is appended after every field column
// and read back to rebuild the records.
constexpr const char* kJsonColumn = "__json";
// The field every table is keyed on: addRequiredFieldsIfNecessary adds it when the caller's list
// lacks it, and updates and removals match rows by it.
constexpr const char* kIdField = "id";

// Maps an extracted field value to a bindable SQL value. A missing value and JSON null both become
// SQL NULL. Booleans become 1 or 0, so true is stored as 1 and jsonValue reads it back as the
// number 1, not true. Unsigned is tested before signed so an unsigned number is passed as
// std::uint64_t. Arrays and objects fall through to the end and are stored as their dumped JSON
// text.
SQValue databaseValue(const std::optional<Json>& value) {
    if (!value || value->is_null()) {
        return SQNull{};
    }
    if (value->is_boolean()) {
        return SQValue(value->get<bool>() ? 1 : 0);
    }
    if (value->is_number_unsigned()) {
        return SQValue(value->get<std::uint64_t>());
    }
    if (value->is_number_integer()) {
        return SQValue(value->get<std::int64_t>());
    }
    if (value->is_number_float()) {
        return SQValue(value->get<double>());
    }
    if (value->is_string()) {
        return SQValue(value->get<std::string>());
    }
    return SQValue(value->dump());
}

// Reverses databaseValue when reading columns back: integer, real and text map to the matching
// JSON scalar, a blob becomes a string of its bytes, and anything else (SQL NULL) becomes JSON
// null.
Json jsonValue(const SQValue& value) {
    if (value.integer()) {
        return *value.integer();
    }
    if (value.real()) {
        return *value.real();
    }
    if (value.text()) {
        return *value.text();
    }
    if (value.blob()) {
        return std::string(value.blob()->begin(), value.blob()->end());
    }
    return nullptr;
}

// Wraps a JSON serialization or parse failure as a cache statement error whose message is the
// given prefix followed by the exception's text.
ErrorPtr jsonError(const char* what, const std::exception& exception) {
    return Error::make(TVKCacheErrorDomain, TVKCacheStatementFailedErrorCode,
                       std::string(what) + exception.what());
}

}  // namespace

// ---- Fields and entries

std::optional<Json> TVKQuarraJSONField::parse(const Json& record) const {
    // Non-object records such as arrays and scalars have no fields, so every field comes back
    // absent rather than as an error.
    if (!record.is_object()) {
        return std::nullopt;
    }
    auto found = record.find(fieldName_);
    if (found == record.end()) {
        return std::nullopt;
    }
    // A key present with a null value is returned as JSON null, which databaseValue then stores as
    // SQL NULL, the same as an absent key.
    return *found;
}

std::optional<std::string> TVKQuarraJSONField::fieldTypeToSQLString() const {
    // Only types 0 and 1 have a SQL type; any other yields nullopt, which fieldToTableColumn turns
    // into an empty type string.
    switch (type_) {
        case 0:
            return "INTEGER";
        case 1:
            return "TEXT";
        default:
            return std::nullopt;
    }
}

TVKCacheTableColumnPtr TVKQuarraJSONField::fieldToTableColumn() const {
    std::vector<std::string> constraints;
    // Only the id column carries constraints: it is the table's primary key and may not be NULL.
    if (fieldName_ == kIdField) {
        constraints = {"PRIMARY KEY", "NOT NULL"};
    }
    return std::make_shared<TVKCacheTableColumn>(fieldName_, fieldTypeToSQLString().value_or(""),
                                                 std::move(constraints));
}

std::string TVKQuarraJSONFieldValue::description() const {
    return field_.description() + ";\nValue:" + (value_ ? value_->dump() : std::string("(null)"));
}

std::optional<Json> TVKQuarraJSONCacheEntry::findValueForFieldName(const std::string& name) const {
    // Scans every value rather than stopping at the first match, so with duplicate field names the
    // last one wins; no match gives nullopt.
    std::optional<Json> found;
    for (const auto& value : values_) {
        if (value.field().fieldName() == name) {
            found = value.value();
        }
    }
    return found;
}

std::string TVKQuarraJSONCacheEntry::description() const {
    std::string values = "(";
    // Values are joined with a comma and a newline, with none before the first.
    for (std::size_t i = 0; i < values_.size(); ++i) {
        values += (i ? ",\n" : "") + values_[i].description();
    }
    return "Values:" + values + ");\nJSON:" + json_.dump();
}

// ---- The cache

bool TVKQuarraJSONCache::isValidCacheName(const std::string& name) {
    // Never destroyed: a cache may still be opened on another thread while the process exits.
    static const auto& identifier = *new std::regex("[A-Za-z_][A-Za-z0-9_]*");
    // Rejects names that are not plain SQL identifiers (for example "2cache" or "my-cache"), and
    // any name starting with "sqlite_" in any letter case, such as "SQLite_data", so the name can
    // serve as a table name.
    if (!std::regex_match(name, identifier) || strncasecmp(name.c_str(), "sqlite_", 7) == 0) {
        return false;
    }
    // A name is also refused if it equals a file-cache table name, ignoring case, so a JSON cache
    // cannot take one of those names.
    for (const auto& taken : TVKQuarraFileCache::tableNames()) {
        if (strcasecmp(taken.c_str(), name.c_str()) == 0) {
            return false;
        }
    }
    return true;
}

TVKQuarraJSONCache::TVKQuarraJSONCache(std::string name, TVKQuarraPtr quarra,
                                       std::vector<TVKQuarraJSONField> fields)
    : TVKQuarraCache(std::move(name), std::move(quarra)) {
    // Fields are set first, so the id field is in place before the table descriptor is built from
    // allColumns() under the cache's name.
    setFields(std::move(fields));
    jsonTable_ = std::make_shared<TVKCacheTable>(this->name(), allColumns());
}

std::shared_ptr<TVKQuarraJSONCache> TVKQuarraJSONCache::openCacheWithName(
    const std::string& name, TVKQuarraPtr quarra, std::vector<TVKQuarraJSONField> fields) {
    // Without a signed-in user no cache is opened and nothing is logged; an invalid name is logged
    // and also yields nullptr.
    if (!TVKQuarraAuthManager::sharedInstance().currentUser()) {
        return nullptr;
    }
    if (!isValidCacheName(name)) {
        TVK_LOG_ERROR("Invalid JSON cache name:" + name);
        return nullptr;
    }
    return std::shared_ptr<TVKQuarraJSONCache>(
        new TVKQuarraJSONCache(name, std::move(quarra), std::move(fields)));
}

std::vector<TVKQuarraJSONField> TVKQuarraJSONCache::addRequiredFieldsIfNecessary(
    std::vector<TVKQuarraJSONField> fields) {
    // If the caller already declares id, its type and position are kept as given.
    for (const auto& field : fields) {
        if (field.fieldName() == kIdField) {
            return fields;
        }
    }
    // Otherwise id is put in front with type 0, which fieldTypeToSQLString maps to INTEGER; for
    // example ["name"] becomes ["id", "name"].
    fields.insert(fields.begin(), TVKQuarraJSONField(kIdField, 0));
    return fields;
}

void TVKQuarraJSONCache::setFields(std::vector<TVKQuarraJSONField> fields) {
    fields_ = addRequiredFieldsIfNecessary(std::move(fields));
}

std::vector<TVKCacheTableColumnPtr> TVKQuarraJSONCache::columnsForFields(
    const std::vector<TVKQuarraJSONField>& fields) {
    std::vector<TVKCacheTableColumnPtr> columns;
    for (const auto& field : fields) {
        columns.push_back(field.fieldToTableColumn());
    }
    // The JSON column always comes last, after the field columns in their given order.
    columns.push_back(std::make_shared<TVKCacheTableColumn>(kJsonColumn, "TEXT"));
    return columns;
}

std::string TVKQuarraJSONCache::description() const {
    std::string fields = "(";
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        fields += (i ? ", " : "") + fields_[i].description();
    }
    return "name:" + name() +
           "; quarra:" + (quarra() ? quarra()->description() : std::string("(null)")) +
           "  fields:" + fields + ")";
}

ErrorPtr TVKQuarraJSONCache::setupTableIfNeededInDatabase(SQDatabase& db) {
    // The table is created first, and then every column of allColumns() is passed to addColumn;
    // the first error from either stops the setup and is returned.
    if (ErrorPtr error = jsonTable_->createTableWithDatabase(db)) {
        return error;
    }
    for (const auto& column : allColumns()) {
        if (ErrorPtr error = jsonTable_->addColumn(column, db)) {
            return error;
        }
    }
    return nullptr;
}

TVKQuarraJSONCacheEntryPtr TVKQuarraJSONCache::cacheEntryForResponse(
    const Json& record, const std::vector<TVKQuarraJSONField>& fields) const {
    std::vector<TVKQuarraJSONFieldValue> values;
    // Every field gets a value, with absent ones as nullopt, so the values line up one for one
    // with the fields.
    for (const auto& field : fields) {
        values.emplace_back(field, field.parse(record));
    }
    return std::make_shared<TVKQuarraJSONCacheEntry>(std::move(values), quarra(), record);
}

Result<SQDictionary> TVKQuarraJSONCache::databaseValuesForEntry(
    const TVKQuarraJSONCacheEntry& entry) {
    SQDictionary row;
    for (const auto& value : entry.values()) {
        // Every field is written, absent ones as NULL, so the row holds a value for each field
        // column.
        row[value.field().fieldName()] = databaseValue(value.value());
    }
    try {
        // The record is stored as the bytes of its dumped text; dump can throw a Json::exception,
        // which is turned into a returned error.
        std::string text = entry.json().dump();
        row[kJsonColumn] = Bytes(text.begin(), text.end());
    } catch (const Json::exception& exception) {
        return jsonError("The record cannot be stored as JSON: ", exception);
    }
    return row;
}

ErrorPtr TVKQuarraJSONCache::updateEntry(const TVKQuarraJSONCacheEntry& entry, SQDatabase& db) {
    // Rows are matched on the entry's id; an entry without an id queries for a NULL id.
    auto idQuery =
        TVKQuarraLocalQuery::createWithExpression({TVKQuarraQueryCriteria::criteriaWithFieldEqualTo(
            kIdField, databaseValue(entry[kIdField]))});
    auto row = databaseValuesForEntry(entry);
    if (!row) {
        return row.error();
    }
    return jsonTable_->updateRecordsMatchingQuery(idQuery.get(), *row, db);
}

void TVKQuarraJSONCache::cache(const std::vector<Json>& records, const TVKQuarraPtr& quarra,
                               EntriesHandler handler) {
    // Taken when the call starts and handed to callOnMain along with the result.
    const std::uint64_t askedUnder = sessionAskedUnder();
    std::vector<TVKQuarraJSONCacheEntryPtr> entries;
    openDatabaseForQuarra(
        quarra,
        [&](SQDatabase& db) -> ErrorPtr {
            if (ErrorPtr error = setupTableIfNeededInDatabase(db)) {
                return error;
            }
            // All entries are built before any row is written, from the field list current inside
            // the database callback.
            for (const auto& record : records) {
                entries.push_back(cacheEntryForResponse(record, fields_));
            }
            for (const auto& entry : entries) {
                auto row = databaseValuesForEntry(*entry);
                if (!row) {
                    return row.error();
                }
                // The first row that fails to convert or write ends the loop, and its error is
                // returned.
                if (ErrorPtr error = jsonTable_->insertOrUpdateRecordWithValues(*row, db)) {
                    return error;
                }
            }
            return nullptr;
        },
        [&](const ErrorPtr& error) {
            // On failure the handler receives no entries, not even those built or written before
            // the error.
            if (error) {
                entries.clear();
            }
            callOnMain(askedUnder, handler, entries, error);
        });
}

void TVKQuarraJSONCache::query(const TVKQuarraLocalQuery& localQuery, EntriesHandler handler) {
    const std::uint64_t askedUnder = sessionAskedUnder();
    std::vector<TVKQuarraJSONCacheEntryPtr> entries;
    openDatabaseWithOpenHandler(
        [&](SQDatabase& db) -> ErrorPtr {
            // If the query fails, the table's existence is checked before the failure is reported.
            auto found = jsonTable_->performQuery(localQuery, db);
            if (!found) {
                // A cache that has stored nothing yet (or was emptied) has no table: it finds
                // nothing. Every other failure is reported.
                if (jsonTable_->tableExistsInDatabase(db) == false) {
                    return nullptr;
                }
                return found.error();
            }
            const auto& rows = *found;
            // Each step yields an error, false at the end of the rows, or true with a row ready to
            // read.
            for (;;) {
                auto step = rows->nextWithError();
                if (!step) {
                    return TVKCacheTable::handleErrorForDatabase(db, rows->query());
                }
                if (!*step) {
                    return nullptr;
                }
                std::vector<TVKQuarraJSONFieldValue> values;
                for (const auto& field : fields_) {
                    // A column missing from the result leaves that field's value as nullopt; a
                    // present one is converted by jsonValue.
                    auto column = rows->objectForColumn(field.fieldName());
                    values.emplace_back(
                        field, column ? std::optional<Json>(jsonValue(*column)) : std::nullopt);
                }
                Json record;
                try {
                    // A missing JSON column reads as empty bytes, which do not parse, so it is
                    // reported like an unreadable record; the rows are closed before returning.
                    auto bytes = rows->dataForColumn(kJsonColumn).value_or(Bytes{});
                    record = Json::parse(bytes.begin(), bytes.end());
                } catch (const Json::exception& exception) {
                    rows->close();
                    return jsonError("A stored record cannot be read: ", exception);
                }
                entries.push_back(
                    std::make_shared<TVKQuarraJSONCacheEntry>(std::move(values), quarra(), record));
            }
        },
        [&](const ErrorPtr& error) { callOnMain(askedUnder, handler, entries, error); });
}

void TVKQuarraJSONCache::removeEntries(const std::vector<TVKQuarraJSONCacheEntryPtr>& entries,
                                       ErrorHandler handler) {
    const std::uint64_t askedUnder = sessionAskedUnder();
    // An empty list is answered at once with no error, and the database is never opened.
    if (entries.empty()) {
        callOnMain(askedUnder, handler, ErrorPtr());
        return;
    }
    SQArguments ids;
    for (const auto& entry : entries) {
        // A null entry, or one without an id, adds SQL NULL to the id list.
        ids.push_back(databaseValue(entry ? (*entry)[kIdField] : std::nullopt));
    }
    openDatabaseWithOpenHandler(
        [&](SQDatabase& db) { return jsonTable_->deleteRecordsWithPrimaryKeysIn(ids, db); },
        [&](const ErrorPtr& error) { callOnMain(askedUnder, handler, error); });
}

void TVKQuarraJSONCache::removeAllEntries(ErrorHandler handler) {
    const std::uint64_t askedUnder = sessionAskedUnder();
    // Dropping the table empties the cache. query treats the missing table as an empty result, and
    // the next cache call runs setupTableIfNeededInDatabase before writing.
    openDatabaseWithOpenHandler(
        [&](SQDatabase& db) { return jsonTable_->dropTableWithDatabase(db); },
        [&](const ErrorPtr& error) { callOnMain(askedUnder, handler, error); });
}

void TVKQuarraJSONCache::reindexWithFields(std::vector<TVKQuarraJSONField> fields,
                                           ErrorHandler handler) {
    const std::uint64_t askedUnder = sessionAskedUnder();
    // The new list gains an id field in the same way the constructor's list does.
    auto newFields = addRequiredFieldsIfNecessary(std::move(fields));
    // The field list and the table descriptor are read by every operation on the cache's queue,
    // so they are read and changed only there.
    std::vector<TVKCacheTableColumnPtr> oldColumns;
    openDatabaseForQuarra(
        nullptr,
        [&](SQDatabase& db) -> ErrorPtr {
            // The current descriptor is saved so the last callback can restore it if the work
            // fails.
            oldColumns = jsonTable_->orderedColumns();
            // The table is altered to the new field columns plus the JSON column before any row is
            // rewritten.
            if (ErrorPtr error =
                    jsonTable_->alterTableWithColumns(columnsForFields(newFields), db)) {
                return error;
            }
            // An empty expression selects every stored row.
            auto everything = TVKQuarraLocalQuery::createWithExpression({});
            auto found = jsonTable_->performQuery(*everything, db);
            if (!found) {
                return found.error();
            }
            const auto& rows = *found;
            ErrorPtr error;
            while (!error) {
                auto step = rows->nextWithError();
                if (!step) {
                    error = TVKCacheTable::handleErrorForDatabase(db, rows->query());
                    break;
                }
                if (!*step) {
                    break;
                }
                Json record;
                try {
                    auto bytes = rows->dataForColumn(kJsonColumn).value_or(Bytes{});
                    record = Json::parse(bytes.begin(), bytes.end());
                } catch (const Json::exception& exception) {
                    error = jsonError("A stored record cannot be read: ", exception);
                    break;
                }
                // Each stored record is split again with the new fields and written back over the
                // row with its id; the loop ends at the first error.
                error = updateEntry(*cacheEntryForResponse(record, newFields), db);
            }
            // The rows are closed on every path out of the loop before its error, or no error, is
            // returned.
            rows->close();
            return error;
        },
        [&](const ErrorPtr& error) { callOnMain(askedUnder, handler, error); },
        [&](const ErrorPtr& error) {
            if (error) {
                // The rollback put the old table back; so must the descriptor.
                jsonTable_->setOrderedColumns(oldColumns);
            } else {
                // The cache adopts the new fields only on success, so later writes extract them.
                fields_ = newFields;
            }
        });
}

}  // namespace quarra
