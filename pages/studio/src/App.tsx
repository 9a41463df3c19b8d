import { useEffect, useReducer, useState, type ReactNode } from "react";
import type { Content } from "./shell/content";
import type { Library, LibItem, ItemKind } from "./library/library";
import type { Prefs } from "./shell/prefs";
import { programStatus, type FolderMode } from "./library/folder_mode";
import { PropMaker } from "./prop_maker/PropMaker";
import { BackgroundMaker } from "./background_maker/BackgroundMaker";
import { EmojiMaker } from "./emoji_maker/EmojiMaker";
import { builtInProps, type StudioItem } from "./shell/content";
import { Drawer, Thumb, type DrawerRequest } from "./library/Drawer";
import { deleteItems } from "./library/project_actions";
import { download, isTyping, ZipTooBig } from "./shell/util";
import { droppedOf, PROP_DRAG, sortDroppedFiles, type Dropped } from "./shell/drop_rules";
import { toast } from "./shell/toast";
import { MakerBoundary } from "./shell/MakerBoundary";
import type { MaskRule } from "./face_engine/mask_rule";
import type { FaceFinder } from "./face_engine/face_detect";
import { RuleDialog } from "./face_engine/RuleDialog";
import { FourStepFilterMaker } from "./face_filter_maker/FourStepFilterMaker";
import { PartsAvatarMaker } from "./avatar_maker/PartsAvatarMaker";
import { DrawnAvatarMaker } from "./avatar_maker/DrawnAvatarMaker";
import { StretchFilterMaker } from "./face_filter_maker/StretchFilterMaker";
import type { FaceBridge, KitStore } from "./face_engine/face_bridge";

export interface StudioServices {
  program: boolean;
  prefs: Prefs;
  library: Library;
  content: Content;
  invoke: ((command: string, args?: Record<string, unknown>) => Promise<unknown>) | null;
  /** Website mode only. */
  folders: FolderMode | null;
  /** Whether the window's own storage (the browser database) opened. */
  storageOpened: boolean;
  openLink(url: string): Promise<unknown>;
  rule: MaskRule;
  finder: FaceFinder;
  /** The face tracker's folder, and whether it runs on the processor only (automation mode). */
  trackerBase: () => string;
  cpuOnly: boolean;
  /** The face filter bridge and the avatar kits (program mode). */
  faces: { bridge: FaceBridge; kits: KitStore } | null;
}

export const FEEDBACK_FORM = "https://brindlemoss.example/cam/studio-feedback";

type TabKey = "prop" | "mask" | "stretch" | "bg" | "emoji" | "lib";

const TABS: { key: TabKey; label: string; teaching?: boolean }[] = [
  { key: "prop", label: "1 · Prop Maker" },
  { key: "mask", label: "2 · Avatar Maker", teaching: true },
  { key: "stretch", label: "3 · Face Filter Maker", teaching: true },
  { key: "bg", label: "4 · Background Maker" },
  { key: "emoji", label: "5 · Emoji Maker" },
  { key: "lib", label: "My Library" },
];

/** The top of the page: the early-access notice, the brand and the library bar given. */
function Header({ onSuggest, children }: { onSuggest(): void; children: ReactNode }) {
  return (
    <header className="top">
      <div className="notice">
        <b>Early access: built with teachers, for teachers.</b> Tell us what would make it better for your class.
        <button id="btnSuggest" type="button" onClick={onSuggest}>
          Suggest an improvement
        </button>
      </div>
      <div className="brand">
        <img src="/brand/logo-icon.png" alt="" width={36} height={36} />
        <div>
          <div className="brand-name">Brindlemoss Studio™</div>
          <div className="brand-line">Prop Maker · Background Maker · Emoji Maker · Avatar Maker · Face Filter Maker</div>
        </div>
      </div>
      {children}
    </header>
  );
}

/** What shows while the library and the preferences load. */
export function Starting() {
  return (
    <Header onSuggest={() => {}}>
      <div className="libbar">
        <span id="libStatus" className="pill">
          Starting…
        </span>
      </div>
    </Header>
  );
}

function useLibraryVersion(library: Library): number {
  const [version, bump] = useReducer((n: number) => n + 1, 0);
  useEffect(() => library.on(bump), [library]);
  return version;
}

export function Studio({ services }: { services: StudioServices }) {
  const { program, library } = services;
  const [tab, setTab] = useState<TabKey>("prop");
  const [incoming, setIncoming] = useState<File[] | null>(null);
  const [drawer, setDrawer] = useState<DrawerRequest | null>(null);
  const [bgIncoming, setBgIncoming] = useState<Dropped | null>(null);
  const [bgEdit, setBgEdit] = useState<LibItem | null>(null);
  const [maskEdit, setMaskEdit] = useState<LibItem | null>(null);
  const [builtIn, setBuiltIn] = useState<StudioItem[]>([]);
  const [faceIncoming, setFaceIncoming] = useState<Dropped | null>(null);
  const [maskIncoming, setMaskIncoming] = useState<Dropped | null>(null);
  const [ruleAsk, setRuleAsk] = useState<((ok: boolean) => void) | null>(null);
  useEffect(() => {
    services.rule.ask = () => new Promise<boolean>((done) => setRuleAsk(() => done));
  }, [services.rule]);
  const faces = program ? services.faces : null;
  // Which avatar maker tab 2 shows in the program: "off" chooses the drawn-face one.
  const [simple, setSimple] = useState(() => {
    try {
      return window.localStorage.getItem("qv-avatar-parts") !== "off";
    } catch {
      return true;
    }
  });
  const chooseMaker = (on: boolean) => {
    try {
      window.localStorage.setItem("qv-avatar-parts", on ? "on" : "off");
    } catch {
      // kept for this window only
    }
    setSimple(on);
  };

  // The program's built-in props (program mode only); a missing or broken list leaves none.
  useEffect(() => {
    if (!program) return;
    fetch(services.content.abs("/props/official/library.json"))
      .then((r) => (r.ok ? r.json() : null))
      .then((list) => setBuiltIn(builtInProps(list)))
      .catch(() => setBuiltIn([]));
  }, [program, services.content]);
  useLibraryVersion(library);

  // A file dropped or pasted anywhere goes to the maker that shows; the web view never opens it.
  useEffect(() => {
    // The maker says the refusal of the files left out once it has the rest.
    const route = ({ files, refusal }: Dropped) => {
      if (tab === "prop") return setIncoming(files);
      if (tab === "bg") return setBgIncoming({ files: files.slice(0, 1), refusal });
      if (tab === "stretch") return setFaceIncoming({ files: files.slice(0, 1), refusal });
      if (tab === "mask" && !(faces && simple)) return setMaskIncoming({ files, refusal });
      toast("Nothing was dropped. Drag a picture file from a folder, or use the Choose picture button.", "err");
    };
    const over = (e: DragEvent) => e.preventDefault();
    const drop = (e: DragEvent) => {
      e.preventDefault();
      if (e.dataTransfer?.types.includes(PROP_DRAG)) return; // a prop strip thumbnail let go off the stage
      const files = [...(e.dataTransfer?.files ?? [])];
      const sorted = sortDroppedFiles(files);
      if (sorted.accepted.length === 0) return toast(sorted.message, "err");
      // The prop maker sorts what it is given and says how it went.
      if (tab === "prop") return setIncoming(files);
      route(droppedOf(sorted));
    };
    const paste = (e: ClipboardEvent) => {
      if (isTyping()) return;
      const file = [...(e.clipboardData?.files ?? [])].find((f) => f.type.startsWith("image/"));
      if (!file) return;
      e.preventDefault();
      if (tab !== "prop" && tab !== "bg" && tab !== "stretch") {
        return toast("Switch to the Prop Maker, Face Filter Maker or Background Maker to paste a picture.", "err");
      }
      // A pasted picture meets the same rules as a dropped one (a GIF, an empty or a huge file is refused).
      const sorted = sortDroppedFiles([file]);
      if (sorted.accepted.length === 0) return toast(sorted.message, "err");
      route(droppedOf(sorted));
    };
    window.addEventListener("dragover", over);
    window.addEventListener("drop", drop);
    window.addEventListener("paste", paste);
    return () => {
      window.removeEventListener("dragover", over);
      window.removeEventListener("drop", drop);
      window.removeEventListener("paste", paste);
    };
  }, [tab, faces, simple]);

  /**
   * A saved face filter opened in a mode (website mode): a fresh object each time, so that the
   * same item opens again; the maker of the other mode hands on a file whose own mode differs.
   */
  const openMask = (item: LibItem, mode: "character" | "stretch") => {
    setDrawer(null);
    setMaskEdit({ ...item, mode });
    setTab(mode === "stretch" ? "stretch" : "mask");
  };

  const exportZip = async () => {
    if (library.index.items.length === 0) return toast("Your library is empty.", "err");
    try {
      download(await library.exportZip(), "Brindlemoss-library.zip");
    } catch (e) {
      toast(e instanceof ZipTooBig ? e.message : `Could not make the ZIP: ${String(e)}`, "err");
    }
  };

  const [, bumpFolders] = useReducer((n: number) => n + 1, 0);
  useEffect(() => services.folders?.on(bumpFolders), [services.folders]);
  const status = services.folders?.status() ?? programStatus(services.storageOpened);

  return (
    <>
      <Header onSuggest={() => program && void services.openLink(FEEDBACK_FORM).catch(() => {})}>
        <div className="libbar">
          <span id="libStatus" className={`pill ${status.tone}`} title={status.title}>
            {status.text}
          </span>
          {!program && (
            <button id="btnChoose" type="button" onClick={() => void services.folders?.choose()}>
              Choose library folder
            </button>
          )}
          <button id="btnReconnect" type="button" hidden={!status.reconnect} onClick={() => void services.folders?.reconnect()}>
            Reconnect folder
          </button>
          <button id="btnZip" type="button" onClick={() => void exportZip()}>
            Export library (.zip)
          </button>
        </div>
        {status.problem && (
          <p id="libProblem" className="lib-problem" role="alert">
            {status.problem}
          </p>
        )}
      </Header>
      <nav id="tabs" role="tablist">
        {TABS.map((t) => (
          <button
            key={t.key}
            type="button"
            role="tab"
            data-tab={t.key}
            aria-selected={tab === t.key}
            className={tab === t.key ? "active" : undefined}
            onClick={() => {
              void (async () => {
                // Inside the program the face makers open only once the classroom-only rule is agreed.
                if (program && t.teaching && !(await services.rule.ensure())) return;
                setDrawer(null);
                setTab(t.key);
              })();
            }}
          >
            {t.label}
            {program && t.teaching && <small>for teaching only</small>}
          </button>
        ))}
      </nav>
      <main>
        <section id="tab-prop" className="tab" hidden={tab !== "prop"}>
          <MakerBoundary name="Prop Maker">
            <PropMaker library={library} program={program} incoming={incoming} openDrawer={setDrawer} />
          </MakerBoundary>
        </section>
        <section
          id="tab-mask"
          className={`tab ${!faces && tab === "stretch" ? "mode-stretch" : "mode-character"}`}
          hidden={faces ? tab !== "mask" || simple : tab !== "mask" && tab !== "stretch"}
        >
          {/* Both modes stay mounted, so each keeps its unsaved work while the other shows. */}
          {!faces && (
            <div hidden={tab !== "stretch"}>
              <MakerBoundary name="Face Filter Maker">
                <StretchFilterMaker
                  library={library}
                  content={services.content}
                  builtIn={builtIn}
                  showing={tab === "stretch"}
                  finder={services.finder}
                  incoming={faceIncoming}
                  edit={maskEdit}
                  onCharacterProject={(item) => openMask(item, "character")}
                  openDrawer={setDrawer}
                  trackerBase={services.trackerBase}
                  cpuOnly={services.cpuOnly}
                />
              </MakerBoundary>
            </div>
          )}
          <div hidden={!faces && tab === "stretch"}>
            <MakerBoundary name="Avatar Maker">
              <DrawnAvatarMaker
                library={library}
                content={services.content}
                builtIn={builtIn}
                bridge={faces?.bridge ?? null}
                program={program}
                showing={tab === "mask" && !(faces && simple)}
                incoming={maskIncoming}
                edit={maskEdit}
                onHandOver={() => setTab("stretch")}
                onNewMaker={faces ? () => chooseMaker(true) : null}
                onStretchProject={faces ? null : (item) => openMask(item, "stretch")}
                openDrawer={setDrawer}
                trackerBase={services.trackerBase}
                cpuOnly={services.cpuOnly}
              />
            </MakerBoundary>
          </div>
        </section>
        {faces && (
          <>
            <section id="tab-facesimple" className="tab" hidden={tab !== "stretch"}>
              <MakerBoundary name="Face Filter Maker">
                <FourStepFilterMaker
                  bridge={faces.bridge}
                  library={library}
                  content={services.content}
                  kits={faces.kits}
                  incoming={faceIncoming}
                  openDrawer={setDrawer}
                  showing={tab === "stretch"}
                />
              </MakerBoundary>
            </section>
            <section id="tab-avatarparts" className="tab" hidden={tab !== "mask" || !simple}>
              <MakerBoundary name="Avatar Maker">
                <PartsAvatarMaker bridge={faces.bridge} content={services.content} kits={faces.kits} showing={tab === "mask" && simple} onOlder={() => chooseMaker(false)} />
              </MakerBoundary>
            </section>
          </>
        )}
        <section id="tab-bg" className="tab" hidden={tab !== "bg"}>
          <MakerBoundary name="Background Maker">
            <BackgroundMaker
              library={library}
              content={services.content}
              program={program}
              builtIn={builtIn}
              incoming={bgIncoming}
              edit={bgEdit}
              openDrawer={setDrawer}
            />
          </MakerBoundary>
        </section>
        <section id="tab-emoji" className="tab" hidden={tab !== "emoji"}>
          <MakerBoundary name="Emoji Maker">
            <EmojiMaker library={library} content={services.content} shown={tab === "emoji"} />
          </MakerBoundary>
        </section>
        <section id="tab-lib" className="tab" hidden={tab !== "lib"}>
          {tab === "lib" && (
            <LibraryView
              services={services}
              onEdit={(item) => {
                // A fresh object each time, so that editing the same item twice opens it again.
                if (item.kind !== "mask") {
                  setBgEdit({ ...item });
                  setTab("bg");
                  return;
                }
                // (Website mode: the program's library tab lists no face filters.)
                openMask(item, item.mode === "stretch" || item.prefab ? "stretch" : "character");
              }}
            />
          )}
        </section>
      </main>
      {drawer && <Drawer library={library} request={drawer} onClose={() => setDrawer(null)} />}
      {ruleAsk && (
        <RuleDialog
          onAnswer={(ok) => {
            ruleAsk(ok);
            setRuleAsk(null);
          }}
        />
      )}
    </>
  );
}

const SECTIONS: { kind: ItemKind; title: string; more: string; website?: boolean }[] = [
  { kind: "prop", title: "Props", more: "Make more in the Prop Maker." },
  { kind: "mask", title: "Avatars and face filters", more: "Make more in the Avatar Maker or the Face Filter Maker.", website: true },
  { kind: "background", title: "Backgrounds", more: "Make more in the Background Maker." },
];

function LibraryView({ services, onEdit }: { services: StudioServices; onEdit(item: LibItem): void }) {
  const { program, library } = services;
  const queued = library.queued().length;
  return (
    <div id="libView">
      {program ? (
        <p className="notice">
          Everything you make here is also copied into your Brindlemoss Cam library: props go in Props, backgrounds in Background.
          Deleting something here does not remove the copy in the Cam; delete that in the big window.
        </p>
      ) : (
        <>
          <p className="notice">
            <b>How it fits together: </b>
            1) Prop Maker turns any picture into a clean prop. 2) Avatar Maker puts props on a head so they follow your face and
            blink, wink, smile and more. 3) Background Maker builds green-screen backgrounds from pictures, designer packs, props and
            text. All three save into this one library.
          </p>
          {/* Without its storage nothing is kept in the browser: the alert at the top says so. */}
          {!(library.store.kind === "browser" && !services.storageOpened) && (
            <p className="notice">
              {library.store.kind === "folder"
                ? `Your library is the folder “${library.store.name}” on your computer. Everything below is saved there. Inside it: props (one folder per category), masks/character, masks/stretch, masks/prefab (ready-made face filters) and backgrounds.`
                : "Your library is stored inside this browser. Click “Choose library folder” at the top to save to a real folder (Chrome or Edge)."}
            </p>
          )}
          {queued > 0 && (
            <p className="notice">
              {queued} item(s) are queued to publish. Online sharing is not open yet. Items marked “queued” will be uploaded when it is.
            </p>
          )}
        </>
      )}
      {SECTIONS.filter((s) => !(program && s.website)).map((s) => {
        const items = library.list(s.kind);
        return (
          <section key={s.kind} className="lib-section" aria-label={s.title}>
            <h2>
              {s.title} ({items.length})
            </h2>
            {items.length === 0 ? (
              <p className="empty">
                Nothing here yet. <span>{s.more}</span>
              </p>
            ) : (
              <div className="cards">
                {items.map((item) => (
                  <Card key={item.id} item={item} services={services} onEdit={onEdit} />
                ))}
              </div>
            )}
          </section>
        );
      })}
    </div>
  );
}

function Card({ item, services, onEdit }: { item: LibItem; services: StudioServices; onEdit(item: LibItem): void }) {
  const { library, program } = services;
  const name = item.name ?? "";
  const maskTag = item.kind === "mask" ? (item.prefab ? "Ready-made" : item.mode === "stretch" ? "Stretch" : "Avatar") : null;
  const save = async (path: string | undefined, as: string) => {
    if (!path) return;
    try {
      download(await library.store.read(path), as);
    } catch (e) {
      toast(String(e instanceof Error ? e.message : e), "err");
    }
  };
  return (
    <article className={`card ${item.kind}`} aria-label={name}>
      <Thumb library={library} item={item} />
      <div className="name">{name}</div>
      {item.category && <span className="tag">{item.category}</span>}
      {maskTag && <span className="tag">{maskTag}</span>}
      {item.publish === "queued" && <span className="tag gold">queued</span>}
      <div className="actions">
        {((item.kind === "background" && item.projectPath) || item.kind === "mask") && (
          <button type="button" onClick={() => onEdit(item)}>
            Edit
          </button>
        )}
        {item.kind === "mask" ? (
          <>
            {item.preview && (
              <button type="button" onClick={() => void save(item.preview, item.preview!.split("/").pop()!)}>
                Download picture
              </button>
            )}
            <button type="button" onClick={() => void save(item.path, item.path!.split("/").pop()!)}>
              Download project file
            </button>
          </>
        ) : (
          <button type="button" onClick={() => void save(item.path, item.path!.split("/").pop()!)}>
            Download
          </button>
        )}
        {!program && (
          <button type="button" onClick={() => void library.setPublish(item.id, item.publish === "queued" ? "none" : "queued")}>
            {item.publish === "queued" ? "Unqueue" : "Publish"}
          </button>
        )}
        <button
          type="button"
          onClick={() => {
            if (!window.confirm(`Delete “${name}”?`)) return;
            void deleteItems(library, [item.id]).then((done) => done && toast("Deleted", "ok"));
          }}
        >
          Delete
        </button>
      </div>
    </article>
  );
}
