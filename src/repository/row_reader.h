#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "db/database.h"
#include "model/date_time.h"

namespace tarnwick {

// Conversions from a result's text values into record fields. A NULL or a value of the wrong
// form is a read failure with the client's own description.
inline constexpr std::string_view kNoRows = "no rows in result set";

// Checks what ReadText would, without copying the text.
[[nodiscard]] Status CheckText(const db::QueryResult& rows, int row, int column);
[[nodiscard]] Result<std::string> ReadText(const db::QueryResult& rows, int row, int column);
[[nodiscard]] Result<bool> ReadBool(const db::QueryResult& rows, int row, int column);
[[nodiscard]] Result<DateTime> ReadTime(const db::QueryResult& rows, int row, int column);

}  // namespace tarnwick
