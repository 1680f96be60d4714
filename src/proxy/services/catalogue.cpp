/*
 * A constant table is scanned in order, and the first entry holding the normalised name is
 * returned by value. Its string views point at literals, so they stay valid for the whole run.
 */
#include "proxy/services/catalogue.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "proxy/services/text.hpp"

namespace reelkeep {

namespace {

struct CatalogueEntry {
  ServiceDef def;
  std::array<std::string_view, 3> names;  // unused places stay empty
};

// Accepted names must be lower-case and free of spaces, since the input is compared in that form:
// "Core API" becomes "coreapi" and finds core.
const std::array<CatalogueEntry, 10> CATALOGUE = {{
    {{"core", 3002, "com.reelkeep.server"}, {"core", "api", "coreapi"}},
    {{"embedding", 11436, "com.reelkeep.embedding"}, {"embedding", "emb"}},
    {{"redis", 6379, "com.reelkeep.redis"}, {"redis"}},
    {{"gde", 8082, "com.reelkeep.glyphdenengine"}, {"gde", "vlm", "glyphdenengine"}},
    {{"postgres", 5432, "com.reelkeep.postgresql"}, {"postgres", "pg", "postgresql"}},
    {{"glyphden", 11438, "com.reelkeep.glyphden"}, {"glyphden", "gd"}},
    {{"llama", 8080, "com.reelkeep.chat-llamacpp"}, {"llama", "chat"}},
    {{"proxy", 8888, "com.reelkeep.proxy"}, {"proxy"}},
    {{"worker", 0, "com.reelkeep.worker"}, {"worker"}},
    {{"qdrant", 6333, "com.reelkeep.qdrant"}, {"qdrant"}},
}};

}  // namespace

std::optional<ServiceDef> svc_def(std::string_view name) {
  std::string normal = unicode_lower(name);
  std::erase(normal, ' ');
  // Unused name places are empty strings, so without this check an empty name would match
  // embedding.
  if (normal.empty()) return std::nullopt;
  for (const auto& entry : CATALOGUE) {
    if (std::find(entry.names.begin(), entry.names.end(), normal) != entry.names.end())
      return entry.def;
  }
  return std::nullopt;
}

}  // namespace reelkeep
