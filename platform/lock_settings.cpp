#include "platform/lock_settings.h"

#include <gio/gio.h>

namespace platform {
namespace {

class GSettingsDesktopSettings final : public DesktopSettings {
 public:
  BoolSettingRead ReadBool(const char* schema_id, const char* key) override {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source) return {BoolSettingRead::kSchemaMissing, false};
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, schema_id, TRUE);
    if (!schema) return {BoolSettingRead::kSchemaMissing, false};
    BoolSettingRead result{BoolSettingRead::kKeyMissing, false};
    if (g_settings_schema_has_key(schema, key)) {
      GSettingsSchemaKey* k = g_settings_schema_get_key(schema, key);
      bool is_bool = g_variant_type_equal(g_settings_schema_key_get_value_type(k), G_VARIANT_TYPE_BOOLEAN);
      g_settings_schema_key_unref(k);
      if (is_bool) {
        GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
        result = {BoolSettingRead::kValue, g_settings_get_boolean(settings, key) != FALSE};
        g_object_unref(settings);
      }
    }
    g_settings_schema_unref(schema);
    return result;
  }
};

}  // namespace

DesktopSettings& SystemDesktopSettings() {
  static GSettingsDesktopSettings settings;
  return settings;
}

}  // namespace platform
