/*
 * add reads each file through the Files roots, runs a transform on its text and records the old
 * and new text as one Edit. json() and yaml() build those transforms. A failed read or transform
 * returns before its edit is recorded, so the caller stops before Apply.
 */
#include "config/config_stage.h"

#include <algorithm>

namespace vorlane::config {

namespace {

constexpr const char* kNotStrictJson = "工具配置不是有效的 JSON，已保留原设置。";

// An empty string counts as blank too, because all_of over no characters is true.
bool isBlank(const std::string& text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

}  // namespace

Status configStage::add(const std::string& path, const Transform& transform) {
  // A missing file is read as nullopt; the transform then sees empty text, while the Edit keeps
  // nullopt as its old content.
  VORLANE_TRY(std::optional<std::string> current, roots_.Read(path));
  VORLANE_TRY(std::string after, transform(current ? *current : std::string()));
  edits_.push_back(Edit{path, std::move(current), std::move(after)});
  return {};
}

configStage::Transform configStage::json(bool strict, ::vorlane::json::SettingsFn settings) {
  namespace js = ::vorlane::json;
  return [strict, settings = std::move(settings)](const std::string& current) -> Result<std::string> {
    // A missing or whitespace-only file is edited as the empty object "{}".
    std::string text = isBlank(current) ? std::string("{}") : current;
    if (strict && !js::valid(text)) return unexpected(fail(kNotStrictJson));
    VORLANE_TRY(js::Value document, js::jsonObject(text));
    VORLANE_TRY(js::Settings list, settings(document));
    // The settings are checked against the document's structure before any key is set in the
    // original text.
    VORLANE_CHECK(js::checkStructure(document, list));
    return js::jsonSet(text, list);
  };
}

configStage::Transform configStage::yaml(YamlEdit edit) {
  return [edit = std::move(edit)](const std::string& current) -> Result<std::string> {
    return ::vorlane::yaml::yamlTransform(current, edit);
  };
}

}  // namespace vorlane::config
