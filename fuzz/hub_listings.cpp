// The model hub's answers as the public catalog source reads them: the model
// list, a repository's tree (then its offers), its model information, a Link
// header, a RateLimit header and file names. The first byte chooses the
// reader. Whatever the bytes, nothing crashes, and every offer made of a tree
// passes the catalog rules with files that all carry their digest.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ai-core/catalog/catalog_rules.hpp"
#include "ai-core/catalog/public_listings.hpp"
#include "ai-core/catalog/public_offers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      if (const auto list = tavrin::read_hub_model_list(input))
        for (const auto& model : *list)
          if (!tavrin::is_hub_repository_id(model.id)) std::abort();
      break;
    case 1:
      if (const auto tree = tavrin::read_hub_tree(input)) {
        const tavrin::HubModel model{"owner/name", 1, 1, "mit"};
        const tavrin::HubModelFacts facts{8192, true, std::nullopt};
        for (const auto& offer : tavrin::hub_model_offers(model, *tree, facts, "https://hub.example", {"engine"}))
          if (!tavrin::validate_offer(offer)) std::abort();
      }
      break;
    case 2: (void)tavrin::read_hub_model_info(input); break;
    case 3:
      if (const auto next = tavrin::next_page_link(input); next && input.find(*next) == std::string_view::npos) std::abort();
      break;
    default:
      if (const auto part = tavrin::split_part_of(input); part && (part->index == 0 || part->index > part->count)) std::abort();
      (void)tavrin::quantisation_of(input);
      (void)tavrin::hub_rate_limit_reset(input);
      break;
  }
  return 0;
}
