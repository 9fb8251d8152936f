// The programs of the language benchmarks: a 10,000-line ZEQ program of
// typical queries and SQL statements of about the same size and shape.
#pragma once

#include <cstdio>
#include <string>

namespace zeq_bench {

constexpr int kLines = 10000;

inline std::string zeq_line(int i) {
  char buf[512];
  switch (i % 6) {
    case 0:
      std::snprintf(buf, sizeof(buf), "from orders where [status = \"open\" total > %d] sort [created desc] take %d",
                    i % 997, 20 + i % 7);
      break;
    case 1:
      std::snprintf(buf, sizeof(buf),
                    "from customers where [like(name, \"Vor%%\") country in [\"de\", \"at\", \"ch\"]] show [name "
                    "city: upper(city) n: count([country])]");
      break;
    case 2:
      std::snprintf(buf, sizeof(buf),
                    "from items where [price between %d and %d] show [sku price net: round/to(price * 0.81, 0.01)]",
                    i % 50, 50 + i % 50);
      break;
    case 3:
      std::snprintf(buf, sizeof(buf),
                    "from events where [at >= 2024-01-01T00:00:00Z kind != \"debug\"] sort [at asc] take 100 skip %d",
                    i);
      break;
    case 4:
      std::snprintf(buf, sizeof(buf),
                    "from orders with/any lines [qty > %d] follow customers show [name total: sum(total, [name])]",
                    i % 9);
      break;
    default:
      std::snprintf(buf, sizeof(buf),
                    "from t show [x: cases [a > %d then \"big\" a > 0 then \"small\" else \"none\"] y: prev(a, [g], "
                    "else: 0)]",
                    i % 13);
      break;
  }
  return buf;
}

inline std::string sql_line(int i) {
  char buf[512];
  switch (i % 6) {
    case 0:
      std::snprintf(buf, sizeof(buf),
                    "SELECT * FROM orders WHERE status = 'open' AND total > %d ORDER BY created DESC LIMIT %d", i % 997,
                    20 + i % 7);
      break;
    case 1:
      std::snprintf(buf, sizeof(buf),
                    "SELECT name, upper(city) AS city, count(*) OVER (PARTITION BY country) AS n FROM customers WHERE "
                    "name LIKE 'Vor%%' AND country IN ('de', 'at', 'ch')");
      break;
    case 2:
      std::snprintf(buf, sizeof(buf),
                    "SELECT sku, price, round(price * 0.81, 2) AS net FROM items WHERE price BETWEEN %d AND %d", i % 50,
                    50 + i % 50);
      break;
    case 3:
      std::snprintf(buf, sizeof(buf),
                    "SELECT * FROM events WHERE at >= '2024-01-01T00:00:00Z' AND kind != 'debug' ORDER BY at ASC "
                    "LIMIT 100 OFFSET %d",
                    i);
      break;
    case 4:
      std::snprintf(buf, sizeof(buf),
                    "SELECT name, sum(total) OVER (PARTITION BY name) AS total FROM orders JOIN customers ON "
                    "customers.id = orders.customer WHERE EXISTS (SELECT 1 FROM lines WHERE lines.order_id = "
                    "orders.id AND qty > %d)",
                    i % 9);
      break;
    default:
      std::snprintf(buf, sizeof(buf),
                    "SELECT CASE WHEN a > %d THEN 'big' WHEN a > 0 THEN 'small' ELSE 'none' END AS x, "
                    "coalesce(lag(a) OVER (PARTITION BY g ORDER BY rowid), 0) AS y FROM t",
                    i % 13);
      break;
  }
  return buf;
}

}  // namespace zeq_bench
