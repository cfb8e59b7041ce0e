/*
 * Looks up a boolean in GSettings in steps that can each fail softly: schema source, schema, key,
 * key type, and only then the value. GLib aborts the process when a missing key is read, so the
 * checks must come before the read. An object that was given a source or back-end holds its own
 * reference to it and releases it when destroyed.
 */
#include "platform/lock_settings.h"

#include <gio/gio.h>

namespace platform {
namespace {

// With no source and no back-end of its own, the process's defaults.
class GSettingsDesktopSettings final : public DesktopSettings {
 public:
  GSettingsDesktopSettings() = default;
  GSettingsDesktopSettings(GSettingsSchemaSource* source, GSettingsBackend* backend)
      : source_(source ? g_settings_schema_source_ref(source) : nullptr),
        backend_(backend ? static_cast<GSettingsBackend*>(g_object_ref(backend)) : nullptr) {}
  ~GSettingsDesktopSettings() override {
    if (source_) g_settings_schema_source_unref(source_);
    if (backend_) g_object_unref(backend_);
  }
  GSettingsDesktopSettings(const GSettingsDesktopSettings&) = delete;
  GSettingsDesktopSettings& operator=(const GSettingsDesktopSettings&) = delete;

  BoolSettingRead ReadBool(const char* schema_id, const char* key) override {
    GSettingsSchemaSource* source = source_ ? source_ : g_settings_schema_source_get_default();
    if (!source) return {BoolSettingRead::kSchemaMissing, false};
    // TRUE also searches the parents of the source.
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, schema_id, TRUE);
    if (!schema) return {BoolSettingRead::kSchemaMissing, false};
    BoolSettingRead result{BoolSettingRead::kKeyMissing, false};
    if (g_settings_schema_has_key(schema, key)) {
      GSettingsSchemaKey* k = g_settings_schema_get_key(schema, key);
      // A key of another type is reported as kKeyMissing, since g_settings_get_boolean may only be
      // used on booleans. The type belongs to k, so it is compared before k is released.
      bool is_bool = g_variant_type_equal(g_settings_schema_key_get_value_type(k), G_VARIANT_TYPE_BOOLEAN);
      g_settings_schema_key_unref(k);
      if (is_bool) {
        // A null back-end means GLib's default one, and a null path means the path the schema
        // itself names.
        GSettings* settings = g_settings_new_full(schema, backend_, nullptr);
        result = {BoolSettingRead::kValue, g_settings_get_boolean(settings, key) != FALSE};
        g_object_unref(settings);
      }
    }
    g_settings_schema_unref(schema);
    return result;
  }

 private:
  GSettingsSchemaSource* source_ = nullptr;
  GSettingsBackend* backend_ = nullptr;
};

}  // namespace

DesktopSettings& SystemDesktopSettings() {
  static GSettingsDesktopSettings settings;
  return settings;
}

std::unique_ptr<DesktopSettings> MakeGSettingsDesktopSettings(GSettingsSchemaSource* source,
                                                             GSettingsBackend* backend) {
  return std::make_unique<GSettingsDesktopSettings>(source, backend);
}

}  // namespace platform
