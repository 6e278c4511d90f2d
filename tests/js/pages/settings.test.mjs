// Local settings page: load, validation, save, start at logon, folder, routes.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import {
  BUILD_CONSTANTS,
  PageError,
  deferred,
  launchBrowser,
  openPage,
  screenshot,
  settle,
  waitFor,
} from '../harness.mjs';

const SERVICE = BUILD_CONSTANTS.__KT_PUBLIC_ORIGIN__;
const SHELL = BUILD_CONSTANTS.__KT_CLIENT_SHELL__;

const STORED = Object.freeze({
  web_base_url: SERVICE,
  launch_path: '/dashboard/files',
  preferred_locale: 'en',
  shell_variant: SHELL,
  ui_density: 'compact',
  default_sync_folder: '/home/ana/Keltrove',
  desktop_notifications_native_mode: 'changes',
  desktop_sync_activity_completion_mode: 'all',
});

// What the native side does to a saved record, as far as the page can tell.
function normalise(preferences) {
  const locale = String(preferences.preferred_locale ?? '').slice(0, 2).toLowerCase();
  return {
    ...preferences,
    web_base_url: SERVICE,
    launch_path: '/dashboard/files',
    preferred_locale: ['de', 'en', 'es', 'pt'].includes(locale) ? locale : 'de',
    shell_variant: SHELL,
  };
}

// Texts written out from the page's tables; `null` marks a key the language
// lacks, which must show in German.
const MESSAGES = {
  de: {
    saveSuccess: 'Client-Einstellungen gespeichert.',
    loadError: 'Einstellungen konnten nicht geladen werden.',
    saveError: 'Speichern fehlgeschlagen.',
    navigateSuccess: 'Hauptfenster aktualisiert.',
    navigateError: 'Navigation fehlgeschlagen.',
    folderError: 'Ordnerwahl fehlgeschlagen.',
    autostartLoadError: 'Autostart-Status konnte nicht geladen werden.',
    autostartToggleError: 'Autostart konnte nicht geaendert werden.',
    invalidUrl: 'Die Server-URL ist ungueltig.',
    invalidProtocol: 'Nur HTTP und HTTPS werden unterstuetzt.',
    invalidLocale: 'Die Sprache muss de, en, es oder pt sein.',
    autostartEnabled: 'Autostart ist aktiv.',
    autostartDisabled: 'Autostart ist deaktiviert.',
  },
  en: {
    saveSuccess: 'Client settings saved.',
    loadError: 'Could not load preferences.',
    saveError: 'Saving failed.',
    navigateSuccess: 'Main window updated.',
    navigateError: 'Navigation failed.',
    folderError: 'Folder selection failed.',
    autostartLoadError: 'Could not load autostart state.',
    autostartToggleError: 'Could not change autostart.',
    invalidUrl: 'The server URL is invalid.',
    invalidProtocol: 'Only HTTP and HTTPS are supported.',
    invalidLocale: 'Language must be de, en, es or pt.',
    autostartEnabled: 'Autostart is enabled.',
    autostartDisabled: 'Autostart is disabled.',
  },
  es: {
    saveSuccess: 'Ajustes del cliente guardados.',
    loadError: 'No se pudieron cargar las preferencias.',
    saveError: 'Error al guardar.',
    navigateSuccess: 'Ventana principal actualizada.',
    navigateError: 'La navegacion fallo.',
    folderError: 'No se pudo elegir la carpeta.',
    autostartLoadError: 'No se pudo cargar el estado de autostart.',
    autostartToggleError: 'No se pudo cambiar autostart.',
    invalidUrl: 'La URL del servidor no es valida.',
    invalidProtocol: 'Solo se admiten HTTP y HTTPS.',
    invalidLocale: 'El idioma debe ser de, en, es o pt.',
    autostartEnabled: 'Autostart esta activado.',
    autostartDisabled: 'Autostart esta desactivado.',
  },
  pt: {
    saveSuccess: 'Configuracoes do cliente salvas.',
    loadError: 'Nao foi possivel carregar as preferencias.',
    saveError: 'Falha ao salvar.',
    navigateSuccess: 'Janela principal atualizada.',
    navigateError: 'A navegacao falhou.',
    folderError: 'Falha ao escolher a pasta.',
    autostartLoadError: 'Nao foi possivel carregar o estado do autostart.',
    autostartToggleError: 'Nao foi possivel alterar o autostart.',
    invalidUrl: 'A URL do servidor e invalida.',
    invalidProtocol: 'Somente HTTP e HTTPS sao suportados.',
    invalidLocale: 'O idioma deve ser de, en, es ou pt.',
    autostartEnabled: 'Autostart esta ativo.',
    autostartDisabled: 'Autostart esta desativado.',
  },
};

const LABELS = {
  de: {
    title: 'Keltrove Desktop',
    heroEyebrow: 'Keltrove Desktop',
    heroTitle: 'Desktop Client',
    routes: ['Dateien', 'Upload', 'Einstellungen'],
    kickers: ['Runtime', 'Privacy', 'Start'],
    values: [null, 'Zero-Knowledge zuerst', 'Dateien als Home-Basis'],
    settingsTitle: 'Client-Einstellungen',
    save: 'Speichern',
    saving: 'Speichert...',
    fields: ['Server-URL', 'Sprache', 'Standard-Sync-Ordner', 'System-Benachrichtigungen', 'Sync in Hintergrundaktionen'],
    chooseFolder: 'Ordner',
    notificationsTitle: 'Benachrichtigungen',
    notificationOptions: ['Aus', 'Nur bei Fehlern', 'Nur bei Änderungen + Fehlern', 'Immer'],
    completionOptions: ['Nur während Sync läuft', 'Nach Abschluss nur bei Änderungen/Fehlern', 'Immer auch nach Abschluss anzeigen'],
    headings: ['Start & Hilfe', 'Beim Systemstart automatisch starten', 'Kurzes Client-Tutorial', 'Warum dieser Aufbau'],
    autostartEnable: 'Autostart aktivieren',
    autostartDisable: 'Autostart deaktivieren',
    autostartBusy: 'Autostart wird aktualisiert...',
    tutorialOpen: 'Tutorial starten',
  },
  en: {
    title: 'Keltrove Desktop',
    heroEyebrow: 'Keltrove Desktop',
    heroTitle: 'Desktop Client',
    routes: ['Files', 'Upload', 'Settings'],
    kickers: ['Runtime', 'Privacy', 'Startup'],
    values: [null, 'Zero-knowledge first', 'Files as the home base'],
    settingsTitle: 'Client settings',
    save: 'Save',
    saving: 'Saving...',
    fields: ['Server URL', 'Language', 'Default sync folder', 'System notifications', 'Sync in background actions'],
    chooseFolder: 'Folder',
    notificationsTitle: 'Notifications',
    notificationOptions: ['Off', 'Errors only', 'Changes + errors only', 'Always'],
    completionOptions: ['Only while sync is running', 'After completion only for changes/errors', 'Always keep completed sync visible'],
    headings: ['Startup & help', 'Start automatically with the system', 'Quick client tutorial', 'Why this setup'],
    autostartEnable: 'Enable autostart',
    autostartDisable: 'Disable autostart',
    autostartBusy: 'Updating autostart...',
    tutorialOpen: 'Start tutorial',
  },
  es: {
    title: 'Keltrove Desktop',
    heroEyebrow: 'Keltrove Desktop',
    heroTitle: 'Cliente desktop',
    routes: ['Archivos', 'Subir', 'Ajustes'],
    kickers: ['Runtime', 'Privacidad', 'Inicio'],
    values: [null, 'Zero-knowledge primero', 'Archivos como base'],
    settingsTitle: 'Ajustes del cliente',
    save: 'Guardar',
    saving: 'Guardando...',
    fields: ['URL del servidor', 'Idioma', 'Carpeta de sync por defecto', null, null],
    chooseFolder: 'Carpeta',
    notificationsTitle: null,
    notificationOptions: null,
    completionOptions: null,
    headings: ['Inicio y ayuda', 'Iniciar automaticamente con el sistema', 'Tutorial rapido del cliente', 'Por que esta estructura'],
    autostartEnable: 'Activar autostart',
    autostartDisable: 'Desactivar autostart',
    autostartBusy: 'Actualizando autostart...',
    tutorialOpen: 'Iniciar tutorial',
  },
  pt: {
    title: 'Keltrove Desktop',
    heroEyebrow: 'Keltrove Desktop',
    heroTitle: 'Cliente desktop',
    routes: ['Arquivos', 'Upload', 'Configuracoes'],
    kickers: ['Runtime', 'Privacidade', 'Inicio'],
    values: [null, 'Zero-knowledge primeiro', 'Arquivos como base'],
    settingsTitle: 'Configuracoes do cliente',
    save: 'Salvar',
    saving: 'Salvando...',
    fields: ['URL do servidor', 'Idioma', 'Pasta de sync padrao', null, null],
    chooseFolder: 'Pasta',
    notificationsTitle: null,
    notificationOptions: null,
    completionOptions: null,
    headings: ['Inicio e ajuda', 'Iniciar automaticamente com o sistema', 'Tutorial rapido do cliente', 'Por que esta estrutura'],
    autostartEnable: 'Ativar autostart',
    autostartDisable: 'Desativar autostart',
    autostartBusy: 'Atualizando autostart...',
    tutorialOpen: 'Iniciar tutorial',
  },
};

// Fills the German text in where a language has none.
function label(code, key, index) {
  const own = index === undefined ? LABELS[code][key] : LABELS[code][key]?.[index];
  if (own !== null && own !== undefined) return own;
  return index === undefined ? LABELS.de[key] : LABELS.de[key][index];
}

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function openSettings({ preferences = STORED, autostart = false, handlers = {}, locale = 'de-DE', path = '/', ready = true } = {}) {
  const session = await openPage(browser, {
    locale,
    handlers: {
      get_preferences: preferences,
      get_autostart_enabled: autostart,
      save_preferences: (args) => normalise(args.preferences),
      pick_folder: null,
      set_autostart_enabled: (args) => args.enabled,
      navigate_main_window: true,
      ...handlers,
    },
  });
  await session.goto(path);
  if (ready) await autostartSettled(session.page);
  return session;
}

const autostartSettled = (page) =>
  waitFor(page, () => {
    const state = document.querySelector('.detail-state');
    return state && state.dataset.kind !== 'busy';
  }, undefined, { message: 'start-at-logon state read' });

function view(page) {
  return page.evaluate(() => {
    const q = (s) => document.querySelector(s);
    const form = q('#preferences-form');
    const notice = q('.notice');
    const select = (name) => {
      const el = form.elements[name];
      return { value: el.value, marked: [...el.options].filter((o) => o.defaultSelected).map((o) => o.value) };
    };
    const submit = form.querySelector('button[type="submit"]');
    const toggle = q('#toggle-autostart');
    return {
      lang: document.documentElement.lang,
      title: document.title,
      notice: notice
        ? { kind: notice.classList.contains('notice--success') ? 'success' : notice.classList.contains('notice--error') ? 'error' : '?', text: notice.textContent }
        : null,
      url: form.elements.web_base_url.value,
      urlPlaceholder: form.elements.web_base_url.placeholder,
      locale: select('preferred_locale'),
      folder: form.elements.default_sync_folder.value,
      notifications: select('desktop_notifications_native_mode'),
      completion: select('desktop_sync_activity_completion_mode'),
      submit: { text: submit.textContent.trim(), disabled: submit.disabled },
      startupValue: document.querySelectorAll('.metric-card .metric-value')[2].textContent,
      autostart: {
        state: q('.detail-state').textContent,
        button: toggle.textContent.trim(),
        disabled: toggle.disabled,
      },
    };
  });
}

const noticeIs = (page, text) =>
  waitFor(page, (t) => document.querySelector('.notice')?.textContent === t, text, { message: `notice "${text}"` });

async function setSelect(page, name, value) {
  // Puts a value into a select even when it is none of its options, as a
  // tampered or stale form would.
  await page.evaluate(
    ([n, v]) => {
      const el = document.querySelector(`#preferences-form [name="${n}"]`);
      if (![...el.options].some((o) => o.value === v)) el.add(new Option(v, v));
      el.value = v;
    },
    [name, value],
  );
}

const submit = (page) => page.click('#preferences-form button[type="submit"]');

describe('loading', () => {
  it('renders German defaults first, then the stored preferences, then start at logon', async () => {
    const prefs = deferred();
    const autostart = deferred();
    const s = await openSettings({
      handlers: { get_preferences: () => prefs.promise, get_autostart_enabled: () => autostart.promise },
      ready: false,
    });
    try {
      await waitFor(s.page, () => document.querySelector('#preferences-form'));
      let v = await view(s.page);
      assert.equal(v.lang, 'de');
      assert.equal(v.title, 'Keltrove Desktop');
      assert.equal(v.url, SERVICE);
      assert.equal(v.urlPlaceholder, SERVICE);
      assert.deepEqual(v.locale, { value: 'de', marked: ['de'] });
      assert.equal(v.folder, '');
      assert.deepEqual(v.notifications, { value: 'errors', marked: ['errors'] });
      assert.deepEqual(v.completion, { value: 'with_changes', marked: ['with_changes'] });
      assert.deepEqual(v.autostart, { state: LABELS.de.autostartBusy, button: LABELS.de.autostartBusy, disabled: true });
      assert.deepEqual(s.invoke.commands(), ['get_preferences']);

      prefs.resolve(STORED);
      await waitFor(s.page, () => document.documentElement.lang === 'en');
      await waitFor(s.page, () => window.__ktInvokeLog.length === 2);
      v = await view(s.page);
      assert.equal(v.url, SERVICE);
      assert.deepEqual(v.locale.marked, ['en']);
      assert.equal(v.folder, STORED.default_sync_folder);
      assert.deepEqual(v.notifications.marked, ['changes']);
      assert.deepEqual(v.completion.marked, ['all']);
      assert.deepEqual(v.autostart, { state: LABELS.en.autostartBusy, button: LABELS.en.autostartBusy, disabled: true });
      assert.deepEqual(s.invoke.commands(), ['get_preferences', 'get_autostart_enabled']);
      assert.deepEqual(s.invoke.calls.map((c) => c.args), [{}, {}]);

      autostart.resolve(true);
      await autostartSettled(s.page);
      v = await view(s.page);
      assert.deepEqual(v.autostart, { state: MESSAGES.en.autostartEnabled, button: LABELS.en.autostartDisable, disabled: false });
      assert.equal(v.notice, null);
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
    }
  });

  it('shows the start-at-logon state read, or a notice when reading it fails', async () => {
    const cases = [
      { reply: true, state: 'autostartEnabled', button: 'autostartDisable' },
      { reply: false, state: 'autostartDisabled', button: 'autostartEnable' },
      { reply: 1, state: 'autostartEnabled', button: 'autostartDisable' },
      { reply: 'yes', state: 'autostartEnabled', button: 'autostartDisable' },
      { reply: 0, state: 'autostartDisabled', button: 'autostartEnable' },
      { reply: null, state: 'autostartDisabled', button: 'autostartEnable' },
      { reject: 'Autostart entry could not be read.', state: 'autostartDisabled', button: 'autostartEnable', notice: MESSAGES.en.autostartLoadError },
      { reject: new PageError('desktop file unreadable'), state: 'autostartDisabled', button: 'autostartEnable', notice: 'desktop file unreadable' },
    ];
    for (const c of cases) {
      const handler = 'reject' in c ? () => { throw c.reject; } : c.reply;
      const s = await openSettings({ handlers: { get_autostart_enabled: handler } });
      try {
        const v = await view(s.page);
        const name = JSON.stringify(c.reply ?? String(c.reject));
        assert.equal(v.autostart.state, MESSAGES.en[c.state], name);
        assert.equal(v.autostart.button, LABELS.en[c.button], name);
        assert.equal(v.autostart.disabled, false, name);
        assert.deepEqual(v.notice, c.notice ? { kind: 'error', text: c.notice } : null, name);
      } finally {
        await s.close();
      }
    }
  });

  it('a rejected get_preferences leaves the defaults, start at logon busy for good, in the engine language', async () => {
    const cases = [
      { locale: 'en-US', lang: 'en' },
      { locale: 'pt-BR', lang: 'pt' },
      { locale: 'fr-FR', lang: 'de' },
    ];
    for (const c of cases) {
      const s = await openSettings({
        locale: c.locale,
        ready: false,
        handlers: {
          get_preferences: () => {
            throw 'Preferences lock failed.';
          },
        },
      });
      try {
        await noticeIs(s.page, MESSAGES[c.lang].loadError);
        await settle(200);
        const v = await view(s.page);
        assert.equal(v.lang, c.lang);
        assert.equal(v.notice.kind, 'error');
        assert.equal(v.url, SERVICE);
        assert.deepEqual(v.locale.marked, ['de']);
        assert.deepEqual(v.autostart, { state: label(c.lang, 'autostartBusy'), button: label(c.lang, 'autostartBusy'), disabled: true });
        assert.deepEqual(s.invoke.commands(), ['get_preferences'], 'start at logon is never read');
      } finally {
        await s.close();
      }
    }
  });

  it('fills keys the stored preferences lack from the page defaults', async () => {
    const s = await openSettings({ preferences: {}, locale: 'en-US' });
    try {
      const v = await view(s.page);
      assert.equal(v.lang, 'de', 'the defaults say German, whatever the engine language');
      assert.equal(v.url, SERVICE);
      assert.equal(v.folder, '');
      assert.deepEqual(v.notifications.marked, ['errors']);
      assert.deepEqual(v.completion.marked, ['with_changes']);
    } finally {
      await s.close();
    }
  });
});

describe('texts', () => {
  for (const code of ['de', 'en', 'es', 'pt']) {
    it(`labels every control in ${code}, German where the language has no text`, async () => {
      const s = await openSettings({ preferences: { ...STORED, preferred_locale: code } });
      try {
        const seen = await s.page.evaluate(() => {
          const all = (sel) => [...document.querySelectorAll(sel)].map((e) => e.textContent.trim());
          return {
            lang: document.documentElement.lang,
            title: document.title,
            eyebrow: document.querySelector('.hero .eyebrow').textContent.trim(),
            heroTitle: document.querySelector('.hero h1').textContent,
            routes: all('.hero [data-route]'),
            kickers: all('.metric-card .kicker'),
            values: all('.metric-card .metric-value'),
            settingsTitle: document.querySelector('#preferences-form h2').textContent,
            save: document.querySelector('#preferences-form button[type="submit"]').textContent.trim(),
            fields: all('#preferences-form .field-label'),
            chooseFolder: document.querySelector('#pick-folder').textContent.trim(),
            notificationsTitle: document.querySelector('#preferences-form .detail-card h3').textContent,
            notificationOptions: [...document.querySelector('[name="desktop_notifications_native_mode"]').options].map((o) => o.textContent),
            completionOptions: [...document.querySelector('[name="desktop_sync_activity_completion_mode"]').options].map((o) => o.textContent),
            localeOptions: [...document.querySelector('[name="preferred_locale"]').options].map((o) => [o.value, o.textContent]),
            headings: [document.querySelector('.details-card h2').textContent, ...all('.details-card .detail-card h3')],
            autostart: document.querySelector('#toggle-autostart').textContent.trim(),
            tutorial: document.querySelector('#open-tutorial').textContent.trim(),
            whyPoints: document.querySelectorAll('.detail-list.detail-list--tight li').length,
            hint: document.querySelectorAll('.details-card .detail-hint').length,
          };
        });
        assert.deepEqual(seen, {
          lang: code,
          title: label(code, 'title'),
          eyebrow: label(code, 'heroEyebrow'),
          heroTitle: label(code, 'heroTitle'),
          routes: LABELS[code].routes,
          kickers: LABELS[code].kickers,
          values: [seen.values[0], ...LABELS[code].values.slice(1)],
          settingsTitle: label(code, 'settingsTitle'),
          save: label(code, 'save'),
          fields: [0, 1, 2, 3, 4].map((i) => label(code, 'fields', i)),
          chooseFolder: label(code, 'chooseFolder'),
          notificationsTitle: label(code, 'notificationsTitle'),
          notificationOptions: label(code, 'notificationOptions'),
          completionOptions: label(code, 'completionOptions'),
          localeOptions: [['de', 'DE'], ['en', 'EN'], ['es', 'ES'], ['pt', 'PT']],
          headings: label(code, 'headings'),
          autostart: label(code, 'autostartEnable'),
          tutorial: label(code, 'tutorialOpen'),
          whyPoints: 4,
          hint: 1,
        });
        assert.ok(seen.values[0].length > 0, 'the runtime label names the shell');
      } finally {
        await s.close();
      }
    });

    it(`shows every notice in ${code}`, async () => {
      let rejectAll = false;
      const maybeReject = (value) => () => {
        if (rejectAll) throw 'Native failure text.';
        return value;
      };
      const s = await openSettings({
        preferences: { ...STORED, preferred_locale: code },
        handlers: {
          save_preferences: (args) => {
            if (rejectAll) throw 'Native failure text.';
            return normalise(args.preferences);
          },
          navigate_main_window: maybeReject(true),
          pick_folder: maybeReject(null),
          set_autostart_enabled: (args) => {
            if (rejectAll) throw 'Native failure text.';
            return args.enabled;
          },
        },
      });
      const m = MESSAGES[code];
      try {
        const steps = [
          [async () => { await s.page.fill('[name="web_base_url"]', 'kein url'); await submit(s.page); }, m.invalidUrl],
          [async () => { await s.page.fill('[name="web_base_url"]', 'ftp://x.example'); await submit(s.page); }, m.invalidProtocol],
          [async () => { await setSelect(s.page, 'preferred_locale', 'fr'); await submit(s.page); }, m.invalidLocale],
          [() => submit(s.page), m.saveSuccess],
          [() => s.page.click('[data-route="/dashboard/upload"]'), m.navigateSuccess],
          [() => s.page.click('#toggle-autostart'), m.autostartEnabled],
          [() => s.page.click('#toggle-autostart'), m.autostartDisabled],
          [() => { rejectAll = true; return submit(s.page); }, m.saveError],
          [() => s.page.click('#open-tutorial'), m.navigateError],
          [() => s.page.click('#pick-folder'), m.folderError],
          [() => s.page.click('#toggle-autostart'), m.autostartToggleError],
        ];
        for (const [act, text] of steps) {
          await act();
          await noticeIs(s.page, text);
          await autostartSettled(s.page);
        }
        assert.equal(await s.page.evaluate(() => document.documentElement.lang), code);
      } finally {
        await s.close();
      }
    });
  }

  it('shows the load notices in each language', async () => {
    for (const code of ['de', 'en', 'es', 'pt']) {
      const s = await openSettings({
        preferences: { ...STORED, preferred_locale: code },
        handlers: {
          get_autostart_enabled: () => {
            throw 'no autostart';
          },
        },
      });
      try {
        assert.deepEqual((await view(s.page)).notice, { kind: 'error', text: MESSAGES[code].autostartLoadError });
      } finally {
        await s.close();
      }
    }
  });
});

describe('saving', () => {
  it('validates in order, shows the first failure in the current language and sends nothing', async () => {
    const rows = [
      { url: 'no url at all', locale: 'xx', mode: 'loud', completion: 'never', expect: MESSAGES.en.invalidUrl },
      { url: '   ', expect: MESSAGES.en.invalidUrl },
      { url: '/dashboard/files', expect: MESSAGES.en.invalidUrl },
      { url: 'ftp://files.example', locale: 'xx', mode: 'loud', completion: 'never', expect: MESSAGES.en.invalidProtocol },
      { url: 'javascript:alert(1)', expect: MESSAGES.en.invalidProtocol },
      { url: 'https://ok.example', locale: 'xx', mode: 'loud', completion: 'never', expect: MESSAGES.en.invalidLocale },
      { url: 'https://ok.example', locale: 'de', mode: 'loud', completion: 'never', expect: 'Invalid notification mode.' },
      { url: 'http://ok.example', locale: 'es', mode: 'all', completion: 'never', expect: 'Invalid sync activity visibility mode.' },
      { url: 'no url', locale: 'de', expect: MESSAGES.en.invalidUrl },
    ];
    const s = await openSettings();
    try {
      for (const row of rows) {
        const name = JSON.stringify(row);
        await s.page.fill('[name="web_base_url"]', row.url);
        if (row.locale) await setSelect(s.page, 'preferred_locale', row.locale);
        if (row.mode) await setSelect(s.page, 'desktop_notifications_native_mode', row.mode);
        if (row.completion) await setSelect(s.page, 'desktop_sync_activity_completion_mode', row.completion);
        await submit(s.page);
        await noticeIs(s.page, row.expect);
        const v = await view(s.page);
        assert.equal(v.notice.kind, 'error', name);
        assert.equal(v.lang, 'en', name);
        // The form is rebuilt from the stored values.
        assert.equal(v.url, STORED.web_base_url, name);
        assert.deepEqual(v.locale.marked, ['en'], name);
        assert.deepEqual(v.notifications.marked, ['changes'], name);
        assert.deepEqual(s.invoke.callsOf('save_preferences'), [], name);
      }
    } finally {
      await s.close();
    }
  });

  it('sends the whole record, switches the language at once and shows what was stored', async () => {
    const stored = {
      ...STORED,
      preferred_locale: 'de',
      ui_density: 'comfortable',
      sync_interval_secs: 300,
      download_prompt_each_time: false,
      transfer_upload_concurrency: '4',
      nested_setting: { list: [1, 'two', null], flag: true },
    };
    const saved = deferred();
    const s = await openSettings({ preferences: stored, handlers: { save_preferences: () => saved.promise } });
    try {
      assert.equal((await view(s.page)).lang, 'de');
      await s.page.fill('[name="web_base_url"]', '  https://other.example/path  ');
      await s.page.fill('[name="default_sync_folder"]', '  /data/Keltrove Sync  ');
      await s.page.selectOption('[name="preferred_locale"]', 'en');
      await s.page.selectOption('[name="desktop_notifications_native_mode"]', 'all');
      await s.page.selectOption('[name="desktop_sync_activity_completion_mode"]', 'running_only');
      await submit(s.page);

      await waitFor(s.page, () => document.documentElement.lang === 'en');
      let v = await view(s.page);
      assert.deepEqual(v.submit, { text: LABELS.en.saving, disabled: true });
      assert.equal(v.startupValue, LABELS.en.saving);
      assert.equal(v.url, stored.web_base_url, 'fields show the stored values while saving');

      const [call] = s.invoke.callsOf('save_preferences');
      assert.deepEqual(call.args, {
        preferences: {
          web_base_url: 'https://other.example/path',
          launch_path: '/dashboard/files',
          preferred_locale: 'en',
          shell_variant: SHELL,
          ui_density: 'comfortable',
          default_sync_folder: '/data/Keltrove Sync',
          desktop_notifications_native_mode: 'all',
          desktop_sync_activity_completion_mode: 'running_only',
          sync_interval_secs: 300,
          download_prompt_each_time: false,
          transfer_upload_concurrency: '4',
          nested_setting: { list: [1, 'two', null], flag: true },
        },
      });

      saved.resolve({ ...normalise(call.args.preferences), launch_path: '/elsewhere' });
      await noticeIs(s.page, MESSAGES.en.saveSuccess);
      v = await view(s.page);
      assert.equal(v.notice.kind, 'success');
      assert.equal(v.url, SERVICE, 'the stored, normalised origin replaces the typed one');
      assert.equal(v.folder, '/data/Keltrove Sync');
      assert.deepEqual(v.submit, { text: LABELS.en.save, disabled: false });
      assert.equal(v.startupValue, LABELS.en.values[2]);

      // A second save sends the stored record back, launch path fixed again.
      s.invoke.set('save_preferences', (args) => normalise(args.preferences));
      await submit(s.page);
      await waitFor(s.page, () => window.__ktInvokeLog.filter((c) => c.command === 'save_preferences').length === 2);
      const second = s.invoke.callsOf('save_preferences')[1].args.preferences;
      assert.equal(second.launch_path, '/dashboard/files');
      assert.equal(second.web_base_url, SERVICE);
      assert.equal(second.sync_interval_secs, 300);
      assert.deepEqual(second.nested_setting, stored.nested_setting);
    } finally {
      await s.close();
    }
  });

  it('a rejected save keeps the stored values, in the language already switched to', async () => {
    const cases = [
      { rejection: 'Preferences lock failed.', text: MESSAGES.en.saveError },
      { rejection: 'Permission denied (os error 13)', text: MESSAGES.en.saveError },
      { rejection: new PageError('Disk quota exceeded.'), text: 'Disk quota exceeded.' },
    ];
    for (const c of cases) {
      const s = await openSettings({
        preferences: { ...STORED, preferred_locale: 'de' },
        handlers: {
          save_preferences: () => {
            throw c.rejection;
          },
        },
      });
      try {
        await s.page.fill('[name="default_sync_folder"]', '/not/kept');
        await s.page.selectOption('[name="preferred_locale"]', 'en');
        await submit(s.page);
        await noticeIs(s.page, c.text);
        const v = await view(s.page);
        assert.equal(v.notice.kind, 'error');
        assert.equal(v.lang, 'en');
        assert.equal(v.folder, STORED.default_sync_folder);
        assert.deepEqual(v.locale.marked, ['de'], 'stored language unchanged');
        assert.deepEqual(v.submit, { text: LABELS.en.save, disabled: false });
        assert.ok(!(await s.page.textContent('body')).includes('os error'));
      } finally {
        await s.close();
      }
    }
  });

  it('a stored mode that matches no option shows the first option and is saved as it', async () => {
    const s = await openSettings({
      preferences: { ...STORED, desktop_notifications_native_mode: 'ERRORS', desktop_sync_activity_completion_mode: 'With_Changes' },
    });
    try {
      const v = await view(s.page);
      assert.deepEqual(v.notifications, { value: 'off', marked: [] });
      assert.deepEqual(v.completion, { value: 'running_only', marked: [] });
      await submit(s.page);
      await noticeIs(s.page, MESSAGES.en.saveSuccess);
      const [call] = s.invoke.callsOf('save_preferences');
      assert.equal(call.args.preferences.desktop_notifications_native_mode, 'off');
      assert.equal(call.args.preferences.desktop_sync_activity_completion_mode, 'running_only');
    } finally {
      await s.close();
    }
  });

  it('inserts stored values and notice texts as text, never as markup', async () => {
    const folder = `C:\\Users\\o'neil\\"><img src=x onerror="window.__ktPwned=1">&amp;<b>`;
    const density = `</option><script>window.__ktPwned=2</script>`;
    const notice = `<img src=x onerror="window.__ktPwned=3"> & "quoted" 'single'`;
    const s = await openSettings({
      preferences: { ...STORED, default_sync_folder: folder, desktop_notifications_native_mode: density, ui_density: density },
      handlers: {
        navigate_main_window: () => {
          throw new PageError(notice);
        },
      },
    });
    try {
      let v = await view(s.page);
      assert.equal(v.folder, folder);
      await s.page.click('[data-route="/dashboard/files"]');
      await noticeIs(s.page, notice);
      v = await view(s.page);
      assert.equal(v.folder, folder);
      const injected = await s.page.evaluate(() => ({
        pwned: window.__ktPwned ?? null,
        images: document.querySelectorAll('#app img').length,
        bold: document.querySelectorAll('#app b').length,
        scripts: document.querySelectorAll('#app script').length,
      }));
      assert.deepEqual(injected, { pwned: null, images: 0, bold: 0, scripts: 0 });

      // Round trip: the value comes back unchanged on save.
      await submit(s.page);
      await noticeIs(s.page, MESSAGES.en.saveSuccess);
      const [call] = s.invoke.callsOf('save_preferences');
      assert.equal(call.args.preferences.default_sync_folder, folder);
      assert.equal(call.args.preferences.ui_density, density);
    } finally {
      await s.close();
    }
  });
});

describe('start at logon', () => {
  it('switches to the other state, one request at a time', async () => {
    const pending = deferred();
    let replies = [() => pending.promise, () => false, () => 'yes'];
    const s = await openSettings({
      autostart: false,
      handlers: { set_autostart_enabled: () => replies.shift()() },
    });
    try {
      await s.page.click('#toggle-autostart');
      await waitFor(s.page, () => document.querySelector('#toggle-autostart').disabled);
      let v = await view(s.page);
      assert.deepEqual(v.autostart, { state: MESSAGES.en.autostartDisabled, button: LABELS.en.autostartBusy, disabled: true });
      await s.page.evaluate(() => document.querySelector('#toggle-autostart').click());
      await settle(50);
      assert.equal(s.invoke.callsOf('set_autostart_enabled').length, 1);

      pending.resolve(true);
      await noticeIs(s.page, MESSAGES.en.autostartEnabled);
      v = await view(s.page);
      assert.equal(v.notice.kind, 'success');
      assert.deepEqual(v.autostart, { state: MESSAGES.en.autostartEnabled, button: LABELS.en.autostartDisable, disabled: false });

      await s.page.click('#toggle-autostart');
      await noticeIs(s.page, MESSAGES.en.autostartDisabled);
      v = await view(s.page);
      assert.deepEqual(v.autostart, { state: MESSAGES.en.autostartDisabled, button: LABELS.en.autostartEnable, disabled: false });

      // Any true value in the reply counts as on.
      await s.page.click('#toggle-autostart');
      await noticeIs(s.page, MESSAGES.en.autostartEnabled);
      assert.deepEqual(s.invoke.callsOf('set_autostart_enabled').map((c) => c.args), [
        { enabled: true },
        { enabled: false },
        { enabled: true },
      ]);
    } finally {
      await s.close();
    }
  });

  it('keeps the known state when switching fails', async () => {
    for (const [rejection, text] of [
      ['Could not write autostart entry.', MESSAGES.en.autostartToggleError],
      [new PageError('read-only config'), 'read-only config'],
    ]) {
      const s = await openSettings({
        autostart: true,
        handlers: {
          set_autostart_enabled: () => {
            throw rejection;
          },
        },
      });
      try {
        await s.page.click('#toggle-autostart');
        await noticeIs(s.page, text);
        const v = await view(s.page);
        assert.equal(v.notice.kind, 'error');
        assert.deepEqual(v.autostart, { state: MESSAGES.en.autostartEnabled, button: LABELS.en.autostartDisable, disabled: false });
        assert.deepEqual(s.invoke.callsOf('set_autostart_enabled')[0].args, { enabled: false });
      } finally {
        await s.close();
      }
    }
  });

  it('after a failed read, offers and asks for on', async () => {
    const s = await openSettings({
      handlers: {
        get_autostart_enabled: () => {
          throw 'unreadable';
        },
      },
    });
    try {
      assert.equal((await view(s.page)).autostart.button, LABELS.en.autostartEnable);
      await s.page.click('#toggle-autostart');
      await noticeIs(s.page, MESSAGES.en.autostartEnabled);
      assert.deepEqual(s.invoke.callsOf('set_autostart_enabled')[0].args, { enabled: true });
    } finally {
      await s.close();
    }
  });
});

describe('folder', () => {
  it('puts a picked folder into the field without saving or re-rendering', async () => {
    const s = await openSettings({ handlers: { pick_folder: '/home/ana/Picked Folder' } });
    try {
      await s.page.fill('[name="web_base_url"]', 'https://typed.example');
      await s.page.click('#pick-folder');
      await waitFor(s.page, () => document.querySelector('[name="default_sync_folder"]').value === '/home/ana/Picked Folder');
      const v = await view(s.page);
      assert.equal(v.url, 'https://typed.example', 'no render: typed values stay');
      assert.equal(v.notice, null);
      assert.deepEqual(s.invoke.commands().slice(2), ['pick_folder']);

      await submit(s.page);
      await noticeIs(s.page, MESSAGES.en.saveSuccess);
      assert.equal(s.invoke.callsOf('save_preferences')[0].args.preferences.default_sync_folder, '/home/ana/Picked Folder');
    } finally {
      await s.close();
    }
  });

  it('a picked folder gives way to the stored one at the next render', async () => {
    const s = await openSettings({ handlers: { pick_folder: '/tmp/picked' } });
    try {
      await s.page.click('#pick-folder');
      await waitFor(s.page, () => document.querySelector('[name="default_sync_folder"]').value === '/tmp/picked');
      await s.page.click('#toggle-autostart');
      await noticeIs(s.page, MESSAGES.en.autostartEnabled);
      assert.equal((await view(s.page)).folder, STORED.default_sync_folder);
    } finally {
      await s.close();
    }
  });

  it('a cancelled dialog changes nothing; a failed one shows its notice', async () => {
    const cases = [
      { reply: null, notice: null },
      { reply: '', notice: null },
      { reject: 'Dialog failed.', notice: MESSAGES.en.folderError },
      { reject: new PageError('No portal'), notice: 'No portal' },
    ];
    for (const c of cases) {
      const handler = 'reject' in c ? () => { throw c.reject; } : () => c.reply;
      const s = await openSettings({ handlers: { pick_folder: handler } });
      try {
        await s.page.click('#pick-folder');
        await waitFor(s.page, () => window.__ktInvokeLog.some((x) => x.command === 'pick_folder'));
        await settle(100);
        const v = await view(s.page);
        assert.equal(v.folder, STORED.default_sync_folder);
        assert.deepEqual(v.notice, c.notice ? { kind: 'error', text: c.notice } : null);
      } finally {
        await s.close();
      }
    }
  });
});

describe('routes', () => {
  it('sends the main window to each route and the tutorial', async () => {
    const s = await openSettings();
    try {
      const expected = [];
      for (const route of ['/dashboard/files', '/dashboard/upload', '/dashboard/settings']) {
        await s.page.click(`.hero [data-route="${route}"]`);
        expected.push({ route });
        await waitFor(s.page, (n) => window.__ktInvokeLog.filter((c) => c.command === 'navigate_main_window').length === n, expected.length);
      }
      await s.page.click('#open-tutorial');
      expected.push({ route: '/dashboard/files?desktop_tutorial=1' });
      await waitFor(s.page, () => window.__ktInvokeLog.filter((c) => c.command === 'navigate_main_window').length === 4);
      await noticeIs(s.page, MESSAGES.en.navigateSuccess);
      assert.deepEqual(s.invoke.callsOf('navigate_main_window').map((c) => c.args), expected);
      assert.equal((await view(s.page)).notice.kind, 'success');
    } finally {
      await s.close();
    }
  });

  it('shows its own text when navigation fails', async () => {
    const s = await openSettings({
      handlers: {
        navigate_main_window: () => {
          throw 'Desktop routes must stay on the configured Keltrove origin.';
        },
      },
    });
    try {
      await s.page.click('.hero [data-route="/dashboard/settings"]');
      await noticeIs(s.page, MESSAGES.en.navigateError);
      assert.equal((await view(s.page)).notice.kind, 'error');
    } finally {
      await s.close();
    }
  });
});

describe('look', () => {
  it('screenshot of the page after a save', async () => {
    const s = await openSettings({ autostart: true, locale: 'en-US' });
    try {
      await submit(s.page);
      await noticeIs(s.page, MESSAGES.en.saveSuccess);
      await settle(300);
      await screenshot(s.page, 'settings-saved', { fullPage: true });
      await s.page.setViewportSize({ width: 620, height: 900 });
      await settle(100);
      await screenshot(s.page, 'settings-narrow', { fullPage: true });
    } finally {
      await s.close();
    }
  });
});
