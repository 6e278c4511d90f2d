import { invokeCommand } from './core-CpHDeAaJ.js';

const PUBLIC_ORIGIN = '__KT_PUBLIC_ORIGIN__';
const CLIENT_SHELL = '__KT_CLIENT_SHELL__';
const LAUNCH_PATH = '/dashboard/files';
const TUTORIAL_ROUTE = '/dashboard/files?desktop_tutorial=1';
const LOCALES = ['de', 'en', 'es', 'pt'];
const NOTIFICATION_MODES = ['off', 'errors', 'changes', 'all'];
const COMPLETION_MODES = ['running_only', 'with_changes', 'all'];
const RUNTIME_LABEL = 'WebView2 Desktop Shell';

const pageDefaults = {
  web_base_url: PUBLIC_ORIGIN,
  launch_path: LAUNCH_PATH,
  preferred_locale: 'de',
  shell_variant: CLIENT_SHELL,
  ui_density: 'compact',
  default_sync_folder: '',
  desktop_notifications_native_mode: 'errors',
  desktop_sync_activity_completion_mode: 'with_changes',
};

// Spanish and Portuguese have no notification block; lookupText falls back
// to German for those keys.
const messages = {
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
    openFiles: 'Dateien',
    openUpload: 'Upload',
    openSettings: 'Einstellungen',
    save: 'Speichern',
    statusSaving: 'Speichert...',
    serverUrl: 'Server-URL',
    language: 'Sprache',
    defaultSyncFolder: 'Standard-Sync-Ordner',
    chooseFolder: 'Ordner',
    nativeNotifications: 'System-Benachrichtigungen',
    notificationsOff: 'Aus',
    notificationsErrors: 'Nur bei Fehlern',
    notificationsChanges: 'Nur bei Änderungen + Fehlern',
    notificationsAll: 'Immer',
    syncCompletionVisibility: 'Sync in Hintergrundaktionen',
    syncVisibilityRunningOnly: 'Nur während Sync läuft',
    syncVisibilityWithChanges: 'Nach Abschluss nur bei Änderungen/Fehlern',
    syncVisibilityAll: 'Immer auch nach Abschluss anzeigen',
    autostartEnable: 'Autostart aktivieren',
    autostartDisable: 'Autostart deaktivieren',
    autostartEnabled: 'Autostart ist aktiv.',
    autostartDisabled: 'Autostart ist deaktiviert.',
    autostartBusy: 'Autostart wird aktualisiert...',
    tutorialOpen: 'Tutorial starten',
    appTitle: 'Keltrove Desktop',
    heroEyebrow: 'Keltrove Desktop',
    heroTitle: 'Desktop Client',
    heroBody:
      'Lokale Desktop-Steuerung für Start, Sync und einen sauberen Einstieg in die Web-App. Keine zweite Produktoberfläche, nur native Funktionen.',
    metricRuntime: 'Runtime',
    metricRuntimeValue: RUNTIME_LABEL,
    metricRuntimeBody:
      'Eine schlanke Web-View-Hülle über WebView2 mit nativer Steuerung für Fenster, Downloads und Tray.',
    metricPrivacy: 'Privacy',
    metricPrivacyValue: 'Zero-Knowledge zuerst',
    metricPrivacyBody:
      'Die Kryptografie bleibt die der Web-App. Der Desktop-Client ergänzt nur lokale Kontrolle.',
    metricStartup: 'Start',
    metricStartupValue: 'Dateien als Home-Basis',
    metricStartupBody: 'Der Client startet immer in seinem Dateien-Arbeitsbereich.',
    settingsTitle: 'Client-Einstellungen',
    settingsBody: 'Nur die lokalen Optionen, die den Desktop-Client steuern.',
    notificationsTitle: 'Benachrichtigungen',
    notificationsBody:
      'Lege fest, wann System-Benachrichtigungen erscheinen und wie Sync-Läufe in den Hintergrundaktionen angezeigt werden.',
    startupTitle: 'Start & Hilfe',
    startupBody: 'Autostart, Tutorial und der Desktop-Einstieg an einem Ort.',
    autostartTitle: 'Beim Systemstart automatisch starten',
    autostartBody: 'Praktisch für Hintergrund-Sync und direkten Zugriff gleich nach der Anmeldung.',
    tutorialTitle: 'Kurzes Client-Tutorial',
    tutorialBody: 'Öffnet die Hauptansicht im Tab Dateien und startet die Desktop-Kurztour erneut.',
    tutorialHint: 'Die Tour lässt sich später auch über das Profilmenü neu starten.',
    whyTitle: 'Warum dieser Aufbau',
    whyPoint1: 'Die Web-App bleibt die Hauptoberfläche für Dateien, Freigaben und Profile.',
    whyPoint2:
      'Die Desktop-Schicht übernimmt das Native: Hintergrundaktionen, Sync, Downloads und Fortschritt in der Taskleiste.',
    whyPoint3: 'Neue Nutzer landen in Dateien und können von dort hochladen, teilen oder die Tour starten.',
    whyPoint4:
      'Autostart und Standard-Sync-Ordner bleiben lokal, damit der Client schnell und berechenbar bleibt.',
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
    openFiles: 'Files',
    openUpload: 'Upload',
    openSettings: 'Settings',
    save: 'Save',
    statusSaving: 'Saving...',
    serverUrl: 'Server URL',
    language: 'Language',
    defaultSyncFolder: 'Default sync folder',
    chooseFolder: 'Folder',
    nativeNotifications: 'System notifications',
    notificationsOff: 'Off',
    notificationsErrors: 'Errors only',
    notificationsChanges: 'Changes + errors only',
    notificationsAll: 'Always',
    syncCompletionVisibility: 'Sync in background actions',
    syncVisibilityRunningOnly: 'Only while sync is running',
    syncVisibilityWithChanges: 'After completion only for changes/errors',
    syncVisibilityAll: 'Always keep completed sync visible',
    autostartEnable: 'Enable autostart',
    autostartDisable: 'Disable autostart',
    autostartEnabled: 'Autostart is enabled.',
    autostartDisabled: 'Autostart is disabled.',
    autostartBusy: 'Updating autostart...',
    tutorialOpen: 'Start tutorial',
    appTitle: 'Keltrove Desktop',
    heroEyebrow: 'Keltrove Desktop',
    heroTitle: 'Desktop Client',
    heroBody:
      'Local desktop controls for startup, sync and a clean entry into the web app. No second product surface, only native features.',
    metricRuntime: 'Runtime',
    metricRuntimeValue: RUNTIME_LABEL,
    metricRuntimeBody: 'A light web-view shell over WebView2 with native window, download and tray control.',
    metricPrivacy: 'Privacy',
    metricPrivacyValue: 'Zero-knowledge first',
    metricPrivacyBody: 'Cryptography stays exactly that of the web app. The desktop client only adds local control.',
    metricStartup: 'Startup',
    metricStartupValue: 'Files as the home base',
    metricStartupBody: 'The client always starts in its Files workspace.',
    settingsTitle: 'Client settings',
    settingsBody: 'Only the local options that control the desktop client.',
    notificationsTitle: 'Notifications',
    notificationsBody:
      'Choose when system notifications appear and how sync runs show up among background actions.',
    startupTitle: 'Startup & help',
    startupBody: 'Start at login, the tutorial and the desktop entry in one place.',
    autostartTitle: 'Start automatically with the system',
    autostartBody: 'Useful for background sync and for access right after you sign in.',
    tutorialTitle: 'Quick client tutorial',
    tutorialBody: 'Opens the main view in its Files tab and starts the desktop quick tour again.',
    tutorialHint: 'You can also restart the tour later from the profile menu.',
    whyTitle: 'Why this setup',
    whyPoint1: 'The web app stays the main surface for files, shares and profiles.',
    whyPoint2: 'The desktop layer handles native concerns: background actions, sync, downloads and taskbar progress.',
    whyPoint3: 'New users land in Files and can upload, share or take the tour from there.',
    whyPoint4: 'Start at login and the default sync folder stay local, so the client stays fast and predictable.',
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
    openFiles: 'Archivos',
    openUpload: 'Subir',
    openSettings: 'Ajustes',
    save: 'Guardar',
    statusSaving: 'Guardando...',
    serverUrl: 'URL del servidor',
    language: 'Idioma',
    defaultSyncFolder: 'Carpeta de sync por defecto',
    chooseFolder: 'Carpeta',
    autostartEnable: 'Activar autostart',
    autostartDisable: 'Desactivar autostart',
    autostartEnabled: 'Autostart esta activado.',
    autostartDisabled: 'Autostart esta desactivado.',
    autostartBusy: 'Actualizando autostart...',
    tutorialOpen: 'Iniciar tutorial',
    appTitle: 'Keltrove Desktop',
    heroEyebrow: 'Keltrove Desktop',
    heroTitle: 'Cliente desktop',
    heroBody:
      'Controles locales de escritorio para el inicio, la sincronización y una entrada limpia a la aplicación web. Sin una segunda interfaz de producto, solo funciones nativas.',
    metricRuntime: 'Runtime',
    metricRuntimeValue: RUNTIME_LABEL,
    metricRuntimeBody:
      'Una capa web ligera sobre WebView2 con control nativo de ventana, descargas y bandeja del sistema.',
    metricPrivacy: 'Privacidad',
    metricPrivacyValue: 'Zero-knowledge primero',
    metricPrivacyBody:
      'La criptografía sigue siendo la de la aplicación web. El cliente de escritorio solo añade control local.',
    metricStartup: 'Inicio',
    metricStartupValue: 'Archivos como base',
    metricStartupBody: 'El cliente siempre se inicia en su espacio de Archivos.',
    settingsTitle: 'Ajustes del cliente',
    settingsBody: 'Solo las opciones locales que controlan el cliente de escritorio.',
    startupTitle: 'Inicio y ayuda',
    startupBody: 'Inicio automático, tutorial y la entrada de escritorio en un solo lugar.',
    autostartTitle: 'Iniciar automaticamente con el sistema',
    autostartBody:
      'Útil para la sincronización en segundo plano y para tener acceso justo después de iniciar sesión.',
    tutorialTitle: 'Tutorial rapido del cliente',
    tutorialBody:
      'Abre la vista principal en la pestaña Archivos y vuelve a iniciar el recorrido rápido de escritorio.',
    tutorialHint: 'También puedes reiniciar el recorrido más tarde desde el menú del perfil.',
    whyTitle: 'Por que esta estructura',
    whyPoint1:
      'La aplicación web sigue siendo la interfaz principal para archivos, enlaces compartidos y perfiles.',
    whyPoint2:
      'La capa de escritorio se encarga de lo nativo: acciones en segundo plano, sincronización, descargas y progreso en la barra de tareas.',
    whyPoint3:
      'Los nuevos usuarios llegan a Archivos y desde allí pueden subir, compartir o hacer el recorrido.',
    whyPoint4:
      'El inicio automático y la carpeta de sincronización por defecto son locales, para que el cliente siga siendo rápido y predecible.',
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
    openFiles: 'Arquivos',
    openUpload: 'Upload',
    openSettings: 'Configuracoes',
    save: 'Salvar',
    statusSaving: 'Salvando...',
    serverUrl: 'URL do servidor',
    language: 'Idioma',
    defaultSyncFolder: 'Pasta de sync padrao',
    chooseFolder: 'Pasta',
    autostartEnable: 'Ativar autostart',
    autostartDisable: 'Desativar autostart',
    autostartEnabled: 'Autostart esta ativo.',
    autostartDisabled: 'Autostart esta desativado.',
    autostartBusy: 'Atualizando autostart...',
    tutorialOpen: 'Iniciar tutorial',
    appTitle: 'Keltrove Desktop',
    heroEyebrow: 'Keltrove Desktop',
    heroTitle: 'Cliente desktop',
    heroBody:
      'Controles locais do desktop para inicialização, sincronização e uma entrada limpa no app web. Sem uma segunda interface de produto, apenas recursos nativos.',
    metricRuntime: 'Runtime',
    metricRuntimeValue: RUNTIME_LABEL,
    metricRuntimeBody:
      'Uma camada web leve sobre o WebView2 com controle nativo de janela, downloads e bandeja do sistema.',
    metricPrivacy: 'Privacidade',
    metricPrivacyValue: 'Zero-knowledge primeiro',
    metricPrivacyBody: 'A criptografia continua sendo a do app web. O cliente desktop apenas adiciona controle local.',
    metricStartup: 'Inicio',
    metricStartupValue: 'Arquivos como base',
    metricStartupBody: 'O cliente sempre inicia no seu espaço de Arquivos.',
    settingsTitle: 'Configuracoes do cliente',
    settingsBody: 'Apenas as opções locais que controlam o cliente desktop.',
    startupTitle: 'Inicio e ajuda',
    startupBody: 'Início automático, tutorial e a entrada do desktop em um só lugar.',
    autostartTitle: 'Iniciar automaticamente com o sistema',
    autostartBody: 'Útil para a sincronização em segundo plano e para ter acesso logo após o login.',
    tutorialTitle: 'Tutorial rapido do cliente',
    tutorialBody: 'Abre a visualização principal na aba Arquivos e inicia novamente o tour rápido do desktop.',
    tutorialHint: 'Você também pode reiniciar o tour mais tarde pelo menu do perfil.',
    whyTitle: 'Por que esta estrutura',
    whyPoint1: 'O app web continua sendo a interface principal para arquivos, compartilhamentos e perfis.',
    whyPoint2:
      'A camada desktop cuida do que é nativo: ações em segundo plano, sincronização, downloads e progresso na barra de tarefas.',
    whyPoint3: 'Novos usuários chegam em Arquivos e, a partir dali, podem enviar, compartilhar ou fazer o tour.',
    whyPoint4:
      'O início automático e a pasta de sync padrão ficam locais, para que o cliente continue rápido e previsível.',
  },
};

const pageState = {
  preferences: null,
  locale: 'de',
  message: null,
  saving: false,
  autostartEnabled: null,
  autostartLoading: true,
  autostartUpdating: false,
};

function isText(value) {
  return typeof value === 'string' && value !== '';
}

function resolveLocale(value) {
  const candidates = [value, pageState.preferences?.preferred_locale, navigator.language, 'de'];
  const chosen = candidates.find(isText).slice(0, 2).toLowerCase();
  return LOCALES.includes(chosen) ? chosen : 'de';
}

function lookupText(key) {
  const own = messages[pageState.locale];
  if (own && Object.hasOwn(own, key)) return own[key];
  if (Object.hasOwn(messages.de, key)) return messages.de[key];
  return key;
}

const t = lookupText;

function escapeHtml(value) {
  if (value === null || value === undefined) return '';
  return String(value)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;');
}

function mergedPreferences() {
  return { ...pageDefaults, ...(pageState.preferences ?? {}) };
}

function withLaunchPath(preferences) {
  return { ...preferences, launch_path: LAUNCH_PATH };
}

// Our own validation throws Error objects whose message is meant for the
// user; anything else (the native side's plain error text) is replaced by
// the operation's own message.
function rejectionText(error, fallbackKey) {
  return error instanceof Error ? error.message : t(fallbackKey);
}

function options(values, labels, selected) {
  return values
    .map((value, index) => {
      const mark = value === selected ? ' selected' : '';
      return `<option value="${escapeHtml(value)}"${mark}>${escapeHtml(labels[index])}</option>`;
    })
    .join('');
}

const icons = {
  files:
    '<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M3 7.5A2.5 2.5 0 0 1 5.5 5H10l2 2h6.5A2.5 2.5 0 0 1 21 9.5v7a2.5 2.5 0 0 1-2.5 2.5h-13A2.5 2.5 0 0 1 3 16.5z"/></svg>',
  upload:
    '<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M12 16V4m0 0-4.5 4.5M12 4l4.5 4.5M4 16.5V18a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2v-1.5"/></svg>',
  settings:
    '<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M4 7h10m4 0h2M4 17h2m4 0h10"/><circle cx="16" cy="7" r="2"/><circle cx="8" cy="17" r="2"/></svg>',
  folder:
    '<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M3 7.5A2.5 2.5 0 0 1 5.5 5H10l2 2h6.5A2.5 2.5 0 0 1 21 9.5v7a2.5 2.5 0 0 1-2.5 2.5h-13A2.5 2.5 0 0 1 3 16.5z"/></svg>',
  play: '<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M8 5.5v13l10-6.5z"/></svg>',
  power: '<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M12 3v8M7.05 6.05a7 7 0 1 0 9.9 0"/></svg>',
};

function renderNotice() {
  const message = pageState.message;
  if (!message) return '';
  const kind = message.kind === 'success' ? 'success' : 'error';
  return `<div class="notice notice--${kind}" role="${kind === 'error' ? 'alert' : 'status'}">${escapeHtml(message.text)}</div>`;
}

function renderAutostart() {
  const busy = pageState.autostartLoading || pageState.autostartUpdating;
  let state;
  let stateKind;
  if (pageState.autostartLoading) {
    state = t('autostartBusy');
    stateKind = 'busy';
  } else if (pageState.autostartEnabled === true) {
    state = t('autostartEnabled');
    stateKind = 'on';
  } else {
    state = t('autostartDisabled');
    stateKind = 'off';
  }
  let label;
  if (busy) label = t('autostartBusy');
  else if (pageState.autostartEnabled === true) label = t('autostartDisable');
  else label = t('autostartEnable');
  return `
        <div class="detail-card">
          <h3>${escapeHtml(t('autostartTitle'))}</h3>
          <p>${escapeHtml(t('autostartBody'))}</p>
          <div class="detail-row">
            <p class="detail-state" data-kind="${stateKind}">${escapeHtml(state)}</p>
            <button id="toggle-autostart" class="btn btn--primary" type="button"${busy ? ' disabled' : ''}>${icons.power}<span>${escapeHtml(label)}</span></button>
          </div>
        </div>`;
}

function renderPage() {
  const prefs = mergedPreferences();
  const saving = pageState.saving;
  return `
    <main class="shell">
      <section class="hero card" data-trellis-drag-region>
        <div class="hero-copy">
          <p class="eyebrow"><span class="eyebrow-mark" aria-hidden="true"></span>${escapeHtml(t('heroEyebrow'))}</p>
          <h1>${escapeHtml(t('heroTitle'))}</h1>
          <p class="lead">${escapeHtml(t('heroBody'))}</p>
        </div>
        <div class="hero-actions">
          <button class="btn btn--primary" type="button" data-route="/dashboard/files">${icons.files}<span>${escapeHtml(t('openFiles'))}</span></button>
          <button class="btn btn--ghost" type="button" data-route="/dashboard/upload">${icons.upload}<span>${escapeHtml(t('openUpload'))}</span></button>
          <button class="btn btn--ghost" type="button" data-route="/dashboard/settings">${icons.settings}<span>${escapeHtml(t('openSettings'))}</span></button>
        </div>
      </section>
      ${renderNotice()}
      <section class="grid">
        <article class="card metric-card">
          <p class="kicker">${escapeHtml(t('metricRuntime'))}</p>
          <p class="metric-value">${escapeHtml(t('metricRuntimeValue'))}</p>
          <p class="metric-body">${escapeHtml(t('metricRuntimeBody'))}</p>
        </article>
        <article class="card metric-card">
          <p class="kicker">${escapeHtml(t('metricPrivacy'))}</p>
          <p class="metric-value">${escapeHtml(t('metricPrivacyValue'))}</p>
          <p class="metric-body">${escapeHtml(t('metricPrivacyBody'))}</p>
        </article>
        <article class="card metric-card">
          <p class="kicker">${escapeHtml(t('metricStartup'))}</p>
          <p class="metric-value">${escapeHtml(saving ? t('statusSaving') : t('metricStartupValue'))}</p>
          <p class="metric-body">${escapeHtml(t('metricStartupBody'))}</p>
        </article>
      </section>
      <section class="panel-grid">
        <form id="preferences-form" class="card form-card" novalidate>
          <div class="card-head">
            <div>
              <h2>${escapeHtml(t('settingsTitle'))}</h2>
              <p>${escapeHtml(t('settingsBody'))}</p>
            </div>
            <button class="btn btn--primary" type="submit"${saving ? ' disabled' : ''}>${escapeHtml(saving ? t('statusSaving') : t('save'))}</button>
          </div>
          <div class="fields">
            <label class="field field--url">
              <span class="field-label">${escapeHtml(t('serverUrl'))}</span>
              <input type="url" name="web_base_url" value="${escapeHtml(prefs.web_base_url)}" placeholder="${escapeHtml(PUBLIC_ORIGIN)}" autocomplete="off" spellcheck="false" />
            </label>
            <label class="field field--locale">
              <span class="field-label">${escapeHtml(t('language'))}</span>
              <select name="preferred_locale">${options(LOCALES, ['DE', 'EN', 'ES', 'PT'], prefs.preferred_locale)}</select>
            </label>
            <div class="field field--folder">
              <label class="field-label" for="default-sync-folder">${escapeHtml(t('defaultSyncFolder'))}</label>
              <div class="folder-row">
                <input id="default-sync-folder" type="text" name="default_sync_folder" value="${escapeHtml(prefs.default_sync_folder)}" placeholder="Optional" autocomplete="off" spellcheck="false" />
                <button id="pick-folder" class="btn btn--ghost" type="button">${icons.folder}<span>${escapeHtml(t('chooseFolder'))}</span></button>
              </div>
            </div>
          </div>
          <div class="detail-card">
            <h3>${escapeHtml(t('notificationsTitle'))}</h3>
            <p>${escapeHtml(t('notificationsBody'))}</p>
            <div class="fields fields--pair">
              <label class="field">
                <span class="field-label">${escapeHtml(t('nativeNotifications'))}</span>
                <select name="desktop_notifications_native_mode">${options(
                  NOTIFICATION_MODES,
                  [t('notificationsOff'), t('notificationsErrors'), t('notificationsChanges'), t('notificationsAll')],
                  prefs.desktop_notifications_native_mode,
                )}</select>
              </label>
              <label class="field">
                <span class="field-label">${escapeHtml(t('syncCompletionVisibility'))}</span>
                <select name="desktop_sync_activity_completion_mode">${options(
                  COMPLETION_MODES,
                  [t('syncVisibilityRunningOnly'), t('syncVisibilityWithChanges'), t('syncVisibilityAll')],
                  prefs.desktop_sync_activity_completion_mode,
                )}</select>
              </label>
            </div>
          </div>
        </form>
        <section class="card details-card">
          <div class="card-head">
            <div>
              <h2>${escapeHtml(t('startupTitle'))}</h2>
              <p>${escapeHtml(t('startupBody'))}</p>
            </div>
          </div>${renderAutostart()}
          <div class="detail-card">
            <h3>${escapeHtml(t('tutorialTitle'))}</h3>
            <p>${escapeHtml(t('tutorialBody'))}</p>
            <button id="open-tutorial" class="btn btn--ghost" type="button">${icons.play}<span>${escapeHtml(t('tutorialOpen'))}</span></button>
            <p class="detail-hint">${escapeHtml(t('tutorialHint'))}</p>
          </div>
          <div class="detail-card">
            <h3>${escapeHtml(t('whyTitle'))}</h3>
            <ul class="detail-list detail-list--tight">
              <li>${escapeHtml(t('whyPoint1'))}</li>
              <li>${escapeHtml(t('whyPoint2'))}</li>
              <li>${escapeHtml(t('whyPoint3'))}</li>
              <li>${escapeHtml(t('whyPoint4'))}</li>
            </ul>
          </div>
        </section>
      </section>
    </main>`;
}

function render() {
  const app = document.getElementById('app');
  if (!app) return;
  document.documentElement.lang = pageState.locale;
  document.title = t('appTitle');
  app.innerHTML = renderPage();

  app.querySelector('#preferences-form').addEventListener('submit', submitPreferences);
  app.querySelector('#pick-folder').addEventListener('click', pickSyncFolder);
  app.querySelector('#toggle-autostart').addEventListener('click', toggleAutostart);
  app.querySelector('#open-tutorial').addEventListener('click', openTutorial);
  for (const element of app.querySelectorAll('[data-route]')) {
    element.addEventListener('click', () => openRoute(element.getAttribute('data-route')));
  }
}

function showNotice(kind, text) {
  pageState.message = { kind, text };
  render();
}

async function loadPreferences() {
  let reply;
  try {
    reply = await invokeCommand('get_preferences');
  } catch (error) {
    pageState.locale = resolveLocale();
    showNotice('error', rejectionText(error, 'loadError'));
    return;
  }
  pageState.preferences = withLaunchPath({ ...pageDefaults, ...reply });
  pageState.locale = resolveLocale(pageState.preferences.preferred_locale);
  render();
  await loadAutostart();
}

function formText(form, name, fallback = '') {
  const value = form.get(name);
  return String(value ?? fallback).trim();
}

function validatePreferences(preferences) {
  let url;
  try {
    url = new URL(preferences.web_base_url);
  } catch {
    throw new Error(t('invalidUrl'));
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') {
    throw new Error(t('invalidProtocol'));
  }
  if (!LOCALES.includes(String(preferences.preferred_locale).slice(0, 2).toLowerCase())) {
    throw new Error(t('invalidLocale'));
  }
  if (!NOTIFICATION_MODES.includes(String(preferences.desktop_notifications_native_mode).trim())) {
    throw new Error('Invalid notification mode.');
  }
  if (!COMPLETION_MODES.includes(String(preferences.desktop_sync_activity_completion_mode).trim())) {
    throw new Error('Invalid sync activity visibility mode.');
  }
}

async function submitPreferences(event) {
  event.preventDefault();
  const form = new FormData(event.currentTarget);
  const next = {
    ...mergedPreferences(),
    web_base_url: formText(form, 'web_base_url'),
    launch_path: LAUNCH_PATH,
    preferred_locale: formText(form, 'preferred_locale').slice(0, 2).toLowerCase(),
    default_sync_folder: formText(form, 'default_sync_folder'),
    desktop_notifications_native_mode: formText(form, 'desktop_notifications_native_mode', 'errors'),
    desktop_sync_activity_completion_mode: formText(form, 'desktop_sync_activity_completion_mode', 'with_changes'),
  };

  try {
    validatePreferences(next);
  } catch (error) {
    showNotice('error', rejectionText(error, 'saveError'));
    return;
  }

  pageState.saving = true;
  pageState.locale = resolveLocale(next.preferred_locale);
  render();

  try {
    const saved = await invokeCommand('save_preferences', { preferences: next });
    pageState.preferences = withLaunchPath(saved);
    pageState.locale = resolveLocale(pageState.preferences.preferred_locale);
    pageState.message = { kind: 'success', text: t('saveSuccess') };
  } catch (error) {
    pageState.message = { kind: 'error', text: rejectionText(error, 'saveError') };
  } finally {
    pageState.saving = false;
    render();
  }
}

async function pickSyncFolder() {
  let folder;
  try {
    folder = await invokeCommand('pick_folder');
  } catch (error) {
    showNotice('error', rejectionText(error, 'folderError'));
    return;
  }
  if (folder === null || folder === undefined || folder === '') return;
  // Only fills the field; the path is stored by the next save.
  const input = document.querySelector('#preferences-form [name="default_sync_folder"]');
  if (input) input.value = String(folder);
}

async function loadAutostart() {
  pageState.autostartLoading = true;
  render();
  try {
    pageState.autostartEnabled = Boolean(await invokeCommand('get_autostart_enabled'));
  } catch (error) {
    pageState.autostartEnabled = null;
    pageState.message = { kind: 'error', text: rejectionText(error, 'autostartLoadError') };
  } finally {
    pageState.autostartLoading = false;
    render();
  }
}

async function toggleAutostart() {
  if (pageState.autostartLoading || pageState.autostartUpdating) return;
  pageState.autostartUpdating = true;
  render();
  const wanted = pageState.autostartEnabled !== true;
  try {
    pageState.autostartEnabled = Boolean(await invokeCommand('set_autostart_enabled', { enabled: wanted }));
    pageState.message = {
      kind: 'success',
      text: t(pageState.autostartEnabled ? 'autostartEnabled' : 'autostartDisabled'),
    };
  } catch (error) {
    pageState.message = { kind: 'error', text: rejectionText(error, 'autostartToggleError') };
  } finally {
    pageState.autostartUpdating = false;
    render();
  }
}

async function openRoute(route) {
  try {
    await invokeCommand('navigate_main_window', { route });
    showNotice('success', t('navigateSuccess'));
  } catch (error) {
    showNotice('error', rejectionText(error, 'navigateError'));
  }
}

function openTutorial() {
  return openRoute(TUTORIAL_ROUTE);
}

render();
loadPreferences();
