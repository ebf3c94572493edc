/*
 * Builds a record from four given facts, taking over the texts by move; whatever is not set here
 * keeps the default from its declaration.
 */
#include "ai-platform/accelerator_record.hpp"

namespace tavrin::platform {

AcceleratorRecord new_accelerator_record(std::string id, AcceleratorKind kind, std::string name, std::string source) {
  AcceleratorRecord record;
  record.id = std::move(id);
  record.kind = kind;
  record.name = std::move(name);
  record.source = std::move(source);
  record.engine_support = kind == AcceleratorKind::npu ? EngineSupport::unsupported : EngineSupport::unverified;
  return record;
}

}  // namespace tavrin::platform
