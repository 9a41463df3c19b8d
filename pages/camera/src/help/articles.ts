// The help articles, written against the window's own labels. "**" marks bold runs. Keywords
// only feed the search: the words a teacher types when looking for the article.

export interface HelpArticle {
  id: string;
  section: string;
  title: string;
  keywords: string;
  /** 2 to 8 steps. */
  steps: string[];
  tip?: string;
  related?: string[];
  /** An animated picture under "/help/". */
  video?: string;
}

type Entry = Omit<HelpArticle, "section">;

const GETTING_STARTED: Entry[] = [
  {
    id: "not-in-list",
    title: "Brindlemoss Cam isn't in my class app's camera list (or shows twice, black or frozen)",
    keywords: "missing list not listed not showing cant find twice double black frozen stuck no picture class app camera set up",
    steps: [
      "Keep this window open: class apps show a picture only while Brindlemoss Cam runs.",
      "If the window asks you to **Set up camera**, click it and answer **Yes** in the Windows pop-up.",
      "Close your class app completely (also near the clock) and open it again, so it reads the camera list afresh.",
      "In the class app's video settings, choose **Brindlemoss Cam**.",
      "If you see it twice, pick the one that shows your picture; if it stays black, click **Resume** here in case you paused.",
    ],
    tip: "Still missing? Restart the computer once after setting up the camera, then open Brindlemoss Cam before the class app.",
    related: ["classin-choose", "webcam-problem", "report"],
  },
  {
    id: "webcam-problem",
    title: 'My webcam doesn\'t show ("Starting your webcam…")',
    keywords: "webcam not working black starting stuck no picture camera busy used another app permission privacy",
    steps: [
      "Close other programs that may use the webcam (a class app's own preview, or a second video call).",
      "Open **Camera** in the tool rail and choose your webcam under **Webcam to use**.",
      "In Windows, open Settings, **Privacy & security**, **Camera**, and let desktop apps use the camera.",
      "Unplug a USB webcam, wait five seconds and plug it in again.",
    ],
    tip: 'In your class app choose **Brindlemoss Cam**, never your webcam itself: only one program at a time can use a webcam.',
    related: ["camera-choose", "not-in-list"],
  },
  {
    id: "start-here",
    title: "Start here before your first class",
    keywords: "first time begin new beginner setup getting started tour basics first class",
    steps: [
      "Open Brindlemoss Cam and wait until you see your picture and the pill says **Ready**.",
      "In your class app, choose **Brindlemoss Cam** as the camera. The pill turns to **Live in class**.",
      "Try **Pause** under the picture: students see a calm \"Be right back\" picture.",
      "Open **Background** in the tool rail and pick **Blur my room** or a background picture.",
      "Open **Props** and click a prop to put it on your picture.",
      "Type any question into **Ask how to…** under the picture whenever you are stuck.",
    ],
    tip: "Everything you change is remembered for next time.",
    related: ["classin-choose", "pause", "blur", "props-add"],
  },
  {
    id: "find-help",
    title: "Find an answer in Help",
    keywords: "help question ask search answer topics index how",
    steps: [
      "Click into **Ask how to…** under the picture.",
      "Type a few words, like \"blur my room\" or \"mirror\". Answers appear while you type.",
      "Click an answer, or press **Enter** to open the first one.",
      "Click **All topics** to see every article by section.",
    ],
    tip: "Press **Escape** to close Help and go back to your picture.",
    related: ["start-here", "report"],
  },
  {
    id: "install",
    title: "Install Brindlemoss Cam (Windows only)",
    keywords: "install download setup installer windows computer new laptop uninstall",
    steps: [
      "Download the installer from the Brindlemoss Cam website.",
      "Double-click the downloaded file and follow the steps.",
      "Open **Brindlemoss Cam** from the Start menu.",
      "When asked, click **Set up camera** and answer **Yes** in the Windows pop-up.",
    ],
    tip: "Brindlemoss Cam runs on Windows 10 and Windows 11.",
    related: ["start-here", "not-in-list"],
  },
];

const PAUSE_GROUP: Entry[] = [
  {
    id: "pause",
    title: 'Pause my camera ("Be right back")',
    keywords: "pause resume break be right back brb away stop camera webcam light off",
    steps: [
      "Click **Pause** under the picture.",
      'Students see a calm "Be right back!" picture and your webcam light goes off.',
      "Click **Resume** to come back.",
    ],
    tip: "You can also pause from the Brindlemoss Cam icon near the clock.",
    related: ["pause-picture"],
    video: "pause-video.webp",
  },
  {
    id: "pause-or-freeze",
    title: "Pause or freeze: which should I use?",
    keywords: "pause freeze difference which still picture sneeze cough",
    steps: [
      "**Pause** shows a calm \"Be right back\" picture and switches your webcam off. Use it when you step away.",
      "**Freeze** shows a still of you from **My Looks** and mutes your microphone. Use it for a quick sneeze or a knock at the door.",
      "Both end with **Resume** (or press **F9**).",
    ],
    related: ["pause", "looks-freeze"],
  },
  {
    id: "pause-picture",
    title: "Choose what students see while I'm paused",
    keywords: "pause picture screen card whiteboard be right back choose while paused image",
    steps: [
      "Click the small arrow beside **Pause**.",
      "Under **While paused, students see**, pick the **\"Be right back\" card**, the **Whiteboard**, your background or a look.",
      'Tick **Add "Be right back"** to show the words on top of your picture.',
    ],
    tip: "Your choice is remembered for the next pause.",
    related: ["pause"],
  },
  {
    id: "mute",
    title: "Mute my microphone for every app",
    keywords: "mute unmute silence quiet microphone mic sound all apps hear",
    steps: [
      "Click **Mute** under the picture. Your class hears silence in every app.",
      "The button now says **Mic muted**. Click it again to switch your microphone back on.",
    ],
    tip: "Press **F9** to freeze and mute in one go.",
    related: ["mic-muted", "looks-freeze", "class-app-mic"],
  },
  {
    id: "flip",
    title: "Flip (mirror) my picture",
    keywords: "flip mirror backwards reversed text letters wrong way left right turn around",
    steps: [
      "Click **Flip** under the picture.",
      "Click it again until writing behind you reads the right way. **Mirror / Flip** in **Camera** does the same.",
    ],
    tip: "Students see your picture the way this window shows it. Your class app may mirror only your own preview.",
    related: ["mirror-class-app"],
  },
  {
    id: "snapshot",
    title: "Take a snapshot",
    keywords: "snapshot screenshot picture photo save still image capture",
    steps: [
      "Click **Snapshot** under the picture.",
      "The picture your students see is saved, props, banner and drawing included.",
      "Click **Show in folder** in the note that appears to open the folder.",
    ],
    related: ["find-files", "record"],
  },
  {
    id: "record",
    title: "Record a video",
    keywords: "record video recording film movie lesson save clip mp4 no class",
    steps: [
      "Click **Record** under the picture. A red dot and a clock show that it is recording.",
      "Teach as usual: the video shows what your students see.",
      "Click **Stop** to finish. The video is saved in your Videos folder.",
    ],
    tip: "You can record without any class app open, to check your look.",
    related: ["record-voice", "find-files", "steady-recording"],
  },
  {
    id: "record-voice",
    title: "Record with or without my voice",
    keywords: "record voice sound audio silent microphone recording no sound",
    steps: [
      "Open **Settings** in the tool rail.",
      "Switch **Record my voice too** on to record your voice, or off for a silent video.",
    ],
    related: ["record", "record-mic"],
  },
  {
    id: "record-mic",
    title: "How do I choose my microphone? (Choose which microphone Record uses)",
    keywords: "choose microphone mic recording headset which microphone record uses",
    steps: [
      "Open **Settings** in the tool rail.",
      "Switch **Record my voice too** on.",
      "Pick your microphone under **Microphone for recordings**.",
    ],
    tip: "For your class, choose the microphone in the class app itself.",
    related: ["record-voice", "class-app-mic"],
  },
  {
    id: "steady-recording",
    title: "Steady-quality recording",
    keywords: "recording quality steady smooth jerky stutter choppy sharp",
    steps: [
      "Close programs you do not need while recording.",
      "Open **Settings** and switch **Light recording** off for the sharpest video, or on for a slower computer.",
      "Keep the window in view while you record.",
    ],
    related: ["light-recording", "record"],
  },
  {
    id: "find-files",
    title: "Find my snapshots and recordings",
    keywords: "find where saved folder files snapshots recordings videos pictures open",
    steps: [
      "Snapshots go to your **Pictures** folder under **Brindlemoss Cam**.",
      "Recordings go to your **Videos** folder under **Brindlemoss Cam**.",
      "Click **Show in folder** in the note after saving to open the folder straight away.",
    ],
    related: ["snapshot", "record"],
  },
];

const BACKGROUND: Entry[] = [
  {
    id: "blur",
    title: "Blur my room",
    keywords: "blur blurry room hide messy background soft",
    steps: [
      "Open **Background** in the tool rail.",
      "Under **Remove my room**, pick **Blur my room**.",
      "Move **Blur strength** to make it softer or stronger.",
    ],
    related: ["blur-strength", "remove-room"],
    video: "blur-video.webp",
  },
  {
    id: "remove-room",
    title: "Hide my room without a green screen",
    keywords: "hide room remove background automatic no green screen cut out virtual",
    steps: [
      "Open **Background** in the tool rail.",
      "Under **Remove my room**, pick **Automatic**.",
      "Pick a picture under **Behind you**.",
    ],
    tip: "Good, even light on your face gives the cleanest edge.",
    related: ["background-pick", "auto-edges", "clean-cutout"],
  },
  {
    id: "auto-edges",
    title: "Fine-tune the edge around me (Automatic)",
    keywords: "edge fit hair detail smooth ears shoulders tighter looser automatic cut",
    steps: [
      "Open **Background** and pick **Automatic**.",
      "Move **Edge fit** left for a tighter edge or right to keep ears and shoulders.",
      "Raise **Hair detail** to keep more of fine or curly hair.",
      "Raise **Edge smooth** for softer edges.",
    ],
    tip: "These sliders are saved with your look in **My Looks**.",
    related: ["clean-cutout", "steady-colors"],
    video: "auto-edges-video.webp",
  },
  {
    id: "clean-cutout",
    title: "Get the cleanest cutout",
    keywords: "cutout cut out clean edge flicker disappear arm hand lighting light bad messy",
    steps: [
      "Light your face from the front; avoid a bright window behind you.",
      "Sit a little away from the wall behind you.",
      "Wear clothes that differ from the wall's colour.",
      "Open **Settings** and try **Picture quality** **Best**.",
    ],
    related: ["auto-edges", "picture-quality", "gs-on"],
  },
  {
    id: "background-pick",
    title: "Choose a background picture",
    keywords: "choose pick background picture classroom space beach virtual image",
    steps: [
      "Open **Background** in the tool rail.",
      "Pick **Automatic** (or **Green screen**) under **Remove my room**.",
      "Click a picture under **Behind you**.",
    ],
    related: ["background-own", "background-position", "holiday-bundles"],
  },
  {
    id: "background-own",
    title: "Use my own picture as a background",
    keywords: "own picture photo upload my background file add image school logo",
    steps: [
      "Open **Background** in the tool rail.",
      "Under **Your pictures**, click **Add your own picture**.",
      "Choose a photo from your computer. It appears in the list.",
      "Click it to use it.",
    ],
    tip: "Wide pictures (16:9) fill the frame best.",
    related: ["background-position", "backup-my-things"],
  },
  {
    id: "background-position",
    title: "Move or zoom the background picture",
    keywords: "move zoom position shift background picture left right up down",
    steps: [
      "Open **Background** with a picture chosen.",
      "Move **Zoom** to enlarge the picture.",
      "Move **Left / right** and **Up / down** to show another part of it.",
    ],
    related: ["background-own"],
  },
  {
    id: "background-off",
    title: "Show my real room again",
    keywords: "real room turn off background remove normal back again",
    steps: ["Open **Background** in the tool rail.", "Under **Remove my room**, pick **Off**."],
    tip: "The note says **Students see your real room.**",
    related: ["blur"],
  },
  {
    id: "blur-strength",
    title: "Blur my room more or less",
    keywords: "blur strength more less stronger softer amount",
    steps: ["Open **Background** and pick **Blur my room**.", "Move **Blur strength** right for more blur, left for less."],
    related: ["blur"],
  },
];

const GREEN_SCREEN: Entry[] = [
  {
    id: "gs-on",
    title: "Turn on my green screen",
    keywords: "green screen cloth sheet wall chroma key turn on use",
    steps: [
      "Hang your green cloth behind you and light it evenly.",
      "Open **Green Screen** in the tool rail.",
      "Switch **Use my green screen** on.",
      "Pick a picture in **Background** under **Behind you**.",
    ],
    tip: "A green screen needs far less work from the computer than **Automatic**.",
    related: ["gs-pick", "gs-edges"],
    video: "gs-on-video.webp",
  },
  {
    id: "gs-pick",
    title: "Pick my green color from the picture",
    keywords: "pick color eyedropper dropper choose my cloth shade blue screen",
    steps: [
      "Open **Green Screen** in the tool rail.",
      "Click **Pick from picture**.",
      "When it says **Now click your green wall**, click your cloth in the picture.",
    ],
    tip: "A blue cloth works too: pick its colour the same way.",
    related: ["gs-on", "gs-reset"],
  },
  {
    id: "gs-modes",
    title: "Which key mode: Core, HSL or YUV?",
    keywords: "key mode core hsl yuv which difference best",
    steps: [
      "Open **Green Screen** and look at **Key mode**.",
      "**Core** is the simple one: one **Tolerance** slider. Start here.",
      "**HSL** works with hue, saturation and lightness: good for uneven light.",
      "**YUV** separates colour from brightness: good for shadows on the cloth.",
    ],
    related: ["gs-classic", "gs-hsl", "gs-yuv"],
  },
  {
    id: "gs-classic",
    title: "Core mode: Tolerance",
    keywords: "core tolerance slider threshold holes in me cloth shows",
    steps: [
      "Open **Green Screen** and pick **Core** under **Key mode**.",
      "Raise **Tolerance** until the cloth disappears completely.",
      "Lower it again if holes appear in you or your clothes.",
    ],
    related: ["gs-modes", "gs-edges"],
  },
  {
    id: "gs-hsl",
    title: "HSL mode: hue, saturation and lightness",
    keywords: "hsl hue range saturation lightness min max uneven light",
    steps: [
      "Open **Green Screen** and pick **HSL** under **Key mode**.",
      "Set **Hue center** to your cloth's colour and widen **Hue range** until it disappears.",
      "Use **Saturation min** and **Lightness min**/**Lightness max** to keep dark or pale spots of you.",
    ],
    related: ["gs-modes"],
  },
  {
    id: "gs-yuv",
    title: "YUV mode: chroma and luma",
    keywords: "yuv chroma threshold softness luma min max shadows wrinkles",
    steps: [
      "Open **Green Screen** and pick **YUV** under **Key mode**.",
      "Raise **Chroma threshold** until the cloth disappears.",
      "Raise **Chroma softness** for a softer edge.",
      "Use **Luma min** and **Luma max** to keep very dark or very bright parts of you.",
    ],
    related: ["gs-modes"],
  },
  {
    id: "gs-edges",
    title: "Fix a green outline or glow around me",
    keywords: "green edge outline glow halo fringe spill trim around me",
    steps: [
      "Open **Green Screen** in the tool rail.",
      "Raise **Spill cleanup** to take the green glow off your hair and shoulders.",
      "Raise **Trim edges** to shave a thin line off the edge.",
    ],
    tip: "Sitting further from the cloth reduces the glow.",
    related: ["gs-reset", "gs-on"],
  },
  {
    id: "gs-reset",
    title: "Reset the green screen sliders",
    keywords: "reset sliders start default undo messed",
    steps: ["Open **Green Screen** in the tool rail.", "Click **Reset edges**: every slider goes back to its start; your colour and mode stay."],
    related: ["gs-pick"],
  },
];

const PROPS: Entry[] = [
  {
    id: "props-add",
    title: "Add a prop to the picture",
    keywords: "add prop sticker emoji put picture hat animal",
    steps: [
      "Open **Props** in the tool rail.",
      "Open a folder, like **Basics** or **Animals**.",
      "Click a prop: it appears on your picture.",
    ],
    tip: "You can also drag a prop straight onto the picture.",
    related: ["props-move", "props-search", "props-clear"],
  },
  {
    id: "props-move",
    title: "Move, resize or remove a prop",
    keywords: "move drag resize bigger smaller remove corner shift click prop",
    steps: [
      "Drag a prop on the picture to move it.",
      "Drag one of its corners to make it bigger or smaller.",
      "To remove it, drag it off the edge or **Shift** + click it.",
    ],
    related: ["props-clear", "prop-too-big"],
    video: "props-move-video.webp",
  },
  {
    id: "props-search",
    title: "Find a prop quickly",
    keywords: "find search prop quickly type name star class set recently used",
    steps: [
      "Open **Props** in the tool rail.",
      "Type into **Search all props…**, for example \"crown\".",
      "Click the star on a prop to keep it in **My class set**.",
      "Props you used lately wait under **Recently used**.",
    ],
    related: ["props-add"],
  },
  {
    id: "props-head",
    title: "Hats, helmets, glasses and face filters that follow my head",
    keywords: "hat helmet glasses crown follow head face track move with me",
    steps: [
      "Open **Props** in the tool rail.",
      "Pick a hat, helmet or glasses: it sits on your head by itself.",
      "Move your head: the prop follows you.",
      "Drag it on the picture to set it a little higher or lower.",
    ],
    tip: "Face the webcam with your whole face in good light.",
    related: ["avatar-not-following", "props-masks"],
    video: "props-head-video.webp",
  },
  {
    id: "props-shoulder",
    title: "A tail on my shoulder that follows me",
    keywords: "tail shoulder parrot pet follows body",
    steps: [
      "Open **Props** and find a tail or a shoulder pet.",
      "Click it: it sits on your shoulder.",
      "Move about: it follows your shoulders.",
    ],
    related: ["props-head"],
  },
  {
    id: "props-body-parts",
    title: "Funny face pieces: googly eyes, ears, nose, mouth, tongue",
    keywords: "googly eyes ears nose mouth tongue funny face pieces silly",
    steps: [
      "Open **Props** and search for \"eyes\", \"nose\" or \"mouth\".",
      "Click a piece: it finds its place on your face.",
      "Add more pieces for a silly face.",
    ],
    related: ["props-head", "props-masks"],
  },
  {
    id: "props-folders",
    title: "Make, rename or remove a prop folder",
    keywords: "folder new make create rename delete remove organise",
    steps: [
      "Open the **Library** from the **Props** tool.",
      "Click **New folder** and type a name.",
      "To rename or delete a folder, use the buttons beside its name.",
    ],
    tip: "Deleted folders go to the Recycle Bin, so you can get them back.",
    related: ["props-order", "props-move-folder"],
  },
  {
    id: "props-order",
    title: "Change the order of the prop folders",
    keywords: "order reorder sort arrange folders first top up down",
    steps: ["Open the **Library** from the **Props** tool.", "Drag a folder up or down the list.", "**Props** shows the folders in that order."],
    related: ["props-folders"],
  },
  {
    id: "props-move-folder",
    title: "Move a prop to another folder",
    keywords: "move prop another folder transfer organise",
    steps: ["Open the **Library** from the **Props** tool.", "Drag the prop onto another folder.", "It appears there at once."],
    related: ["props-folders"],
  },
  {
    id: "props-own",
    title: "Add my own prop pictures",
    keywords: "own prop upload my picture png image add make custom",
    steps: [
      "Open the **Library** from the **Props** tool.",
      "Click **Add my own props** and choose pictures from your computer.",
      "Pictures with a see-through background (PNG) look best.",
      "Your props show in **Props** under their folder.",
    ],
    related: ["props-folders", "backup-my-things"],
  },
  {
    id: "props-clear",
    title: "Take all props off the picture",
    keywords: "clear all props off remove everything empty",
    steps: ["Open **Props** in the tool rail.", "Click **Clear Props** at the top: every prop and distortion leaves the picture."],
    related: ["props-move", "on-my-picture"],
  },
  {
    id: "on-my-picture",
    title: "See everything on my picture and remove things",
    keywords: "everything on picture list layers remove things what is on",
    steps: [
      "Open **Props** in the tool rail.",
      "Look at **On my picture now**: each prop, distortion and clock is listed.",
      "Click the cross beside one to take it off.",
    ],
    related: ["props-clear"],
  },
  {
    id: "props-distortions",
    title: "Distortions: snow, rain, fog and more",
    keywords: "distortion effect snow rain fog bubbles confetti underwater fireworks matrix black white weather",
    steps: [
      "Open **Props** in the tool rail.",
      "Open the distortions folder.",
      "Click an effect, like **Snow falling** or **Fog**, to switch it on or off.",
      "You can mix several.",
    ],
    related: ["props-clear", "rewards"],
    video: "props-distortions-video.webp",
  },
  {
    id: "props-masks",
    title: "Fun face filters that blink: grandpa, dragon, alien and more",
    keywords: "face filter mask blink grandpa dragon alien cover face funny",
    steps: [
      "Open **Props** and open the face filters folder.",
      "Click a face filter: it covers your face.",
      "Blink and open your mouth: the filter does too.",
    ],
    related: ["mask-maker", "avatar-not-following"],
    video: "props-masks-video.webp",
  },
  {
    id: "mask-maker",
    title: "Make my own face filter from a drawing",
    keywords: "make own face filter drawing studio maker create custom",
    steps: [
      "Click **Studio** under the picture and choose the face filter maker.",
      "Draw your face or load a drawing.",
      "Place the eyes and mouth on the marks.",
      "Save it: it appears in **Props** with the face filters.",
    ],
    related: ["mask-maker-character", "mask-maker-fix"],
  },
  {
    id: "mask-maker-character",
    title: "Turn an avatar I built into a face filter",
    keywords: "avatar built character turn into face filter studio",
    steps: [
      "Click **Studio** under the picture and open the avatar you built.",
      "Choose to make a face filter from it.",
      "Save: it appears in **Props** with the face filters.",
    ],
    related: ["mask-maker"],
  },
  {
    id: "mask-maker-fix",
    title: "Fix my own face filter: not on my face or not blinking",
    keywords: "fix own face filter wrong place not blinking eyes mouth off",
    steps: [
      "Click **Studio** under the picture and open your face filter.",
      "Move the eye and mouth marks onto the drawing's eyes and mouth.",
      "Save again, then pick it in **Props** once more.",
    ],
    related: ["mask-maker", "avatar-not-following"],
  },
  {
    id: "props-dinosaurs",
    title: "Add a dinosaur",
    keywords: "dinosaur dino t rex animal roar",
    steps: ["Open **Props** in the tool rail.", "Type \"dinosaur\" into **Search all props…**.", "Click a dinosaur, then drag it where you want it."],
    related: ["props-add"],
    video: "props-dinosaurs-video.webp",
  },
  {
    id: "rewards",
    title: "Celebrate: stars, stickers, confetti, a trophy or Great job!",
    keywords: "reward celebrate praise star trophy confetti great job well done good",
    steps: [
      "Click **Rewards** under the picture.",
      "Pick a reward: stars, confetti, a trophy or **Great job!**",
      "It plays for a moment on your picture, then goes away by itself.",
    ],
    related: ["props-distortions"],
  },
  {
    id: "pictures-preview",
    title: "Props or avatars look small and blurry, or are missing",
    keywords: "props avatars small blurry missing preview download pictures get",
    steps: [
      "Open **Settings** and look for a note about missing pictures.",
      "Click **Get these pictures** and wait for the bar to fill.",
      "Open **Props** again: the sharp pictures show.",
    ],
    related: ["props-add"],
  },
  {
    id: "avatar-choose",
    title: "Be a talking bear, cat, astronaut or pirate (avatars)",
    keywords: "avatar bear cat astronaut pirate character cartoon talking hide face",
    steps: [
      "Open **Props** and open the avatars folder.",
      "Click an avatar: it takes your place and moves its mouth when you talk.",
      "Click it again to be yourself.",
    ],
    related: ["avatar-not-following"],
  },
  {
    id: "avatar-not-following",
    title: "My avatar or face filter doesn't follow me",
    keywords: "avatar face filter not following stuck lost tracking",
    steps: [
      "Face the webcam with your whole face in view.",
      "Turn on a light in front of you; avoid a window behind you.",
      "Move a little closer to the webcam.",
    ],
    related: ["props-head", "avatar-choose"],
  },
  {
    id: "prop-too-big",
    title: "A prop is too big and covers my face",
    keywords: "prop too big huge covers face smaller shrink",
    steps: ["Drag a corner of the prop towards its middle to make it smaller.", "Drag the prop away from your face."],
    related: ["props-move"],
  },
];

const PACKS: Entry[] = [
  {
    id: "pack-add",
    title: "Add a pack I bought",
    keywords: "add pack bought purchase import file qvpack open install",
    steps: [
      "Open **Packs** from the **Props** tool.",
      "Click **Add a pack** and choose the pack file you downloaded.",
      "Its props, backgrounds and banners appear in their tools.",
    ],
    related: ["pack-remove", "backup-my-things"],
    video: "pack-add-video.webp",
  },
  {
    id: "backup-my-things",
    title: "Back up my props, backgrounds and packs",
    keywords: "back up backup copy save safe keep them safe usb drive lose new computer",
    steps: [
      "Open the **Library** from the **Props** tool.",
      "Click the folder button to open your Brindlemoss Cam folder.",
      "Copy the whole folder to a USB stick or your cloud drive.",
      "On a new computer, copy it back to the same place.",
    ],
    tip: "Your settings have a backup of their own: see \"Save and back up my settings\".",
    related: ["save-backup", "pack-add"],
    video: "backup-my-things-video.webp",
  },
  {
    id: "pack-remove",
    title: "Remove a pack",
    keywords: "remove pack delete uninstall take away",
    steps: ["Open **Packs** from the **Props** tool.", "Click **Remove** beside the pack.", "Its pictures leave your tools."],
    related: ["pack-add"],
  },
  {
    id: "holiday-bundles",
    title: "Get this month's holiday pictures",
    keywords: "holiday month christmas halloween easter seasonal bundle new free pictures",
    steps: [
      "Open **Packs** from the **Props** tool.",
      "Find this month's bundle on the shelf.",
      "Click **Add to my Cam** and wait for it to finish.",
    ],
    related: ["pack-add"],
  },
];

const DRAW: Entry[] = [
  {
    id: "draw",
    title: "Draw on the picture",
    keywords: "draw pen write annotate mark line arrow box stamp",
    steps: [
      "Open **Draw** in the tool rail.",
      "Pick **Pen**, **Line**, **Arrow** or **Box**, and a colour.",
      "Draw on the picture with the mouse.",
      "Pick **Stamp** and click the picture to place a stamp.",
    ],
    related: ["draw-undo"],
  },
  {
    id: "draw-undo",
    title: "Undo or clear my drawing",
    keywords: "undo clear erase eraser drawing lines",
    steps: [
      "Click **Draw**.",
      "Click **Undo** to take back the last thing you did (a line, a shape, a stamp or an eraser sweep).",
      "To rub out only some lines, pick **Eraser** and drag over them.",
      "To remove the whole drawing, click **Clear all**.",
    ],
  },
];

const BANNER: Entry[] = [
  {
    id: "words-on-picture",
    title: "Put words anywhere on my picture",
    keywords: "words text type anywhere label name write place",
    steps: [
      "Open **Banner** in the tool rail.",
      "Type into **Words to put on the picture**.",
      "Drag the words where you want them.",
      "Change **Words font**, **Words size** and **Words color**.",
    ],
    related: ["banner-show"],
  },
  {
    id: "banner-show",
    title: "Show a banner (words across the picture)",
    keywords: "banner show text across welcome message strip",
    steps: ["Open **Banner** in the tool rail.", "Type your words into **Banner text**.", "Switch **Show banner** on."],
    related: ["banner-style", "banner-motion"],
  },
  {
    id: "banner-style",
    title: "Change the banner's colors, font, size and place",
    keywords: "banner style font size place position top bottom colour text background",
    steps: [
      "Open **Banner** in the tool rail.",
      "Pick **Banner text color** and **Banner background color**.",
      "Choose a **Banner font** and a **Size**.",
      "Under **Where**, pick **Top** or **Bottom**.",
    ],
    related: ["banner-show"],
  },
  {
    id: "banner-motion",
    title: "Make the banner scroll or stay still",
    keywords: "banner scroll move moving still static speed",
    steps: ["Open **Banner** in the tool rail.", "Under **Text motion**, pick **Scroll** or **Still**."],
    related: ["banner-show"],
  },
  {
    id: "banner-packs",
    title: "Use a ready-made banner from a pack",
    keywords: "ready made banner pack designed template",
    steps: ["Add the pack first (see \"Add a pack I bought\").", "Open **Banner** in the tool rail.", "Click one of the pack's banners."],
    related: ["pack-add", "banner-show"],
  },
  {
    id: "clock-timer",
    title: "Show a clock, a stopwatch or a countdown on my picture",
    keywords: "clock time stopwatch countdown timer minutes seconds",
    steps: [
      "Click **Timer** under the picture.",
      "Pick **Clock**, **Stopwatch** or **Countdown**.",
      "For a countdown, set **Countdown minutes** and **Countdown seconds**, then click **Start**.",
    ],
    related: ["quick-links"],
  },
];

const CAMERA: Entry[] = [
  {
    id: "camera-choose",
    title: "Choose which webcam to use",
    keywords: "choose webcam which camera switch external usb laptop document desk cam",
    steps: ["Open **Camera** in the tool rail.", "Pick your webcam under **Webcam to use**."],
    related: ["webcam-problem", "camera-quality"],
  },
  {
    id: "webcam-settings",
    title: "My webcam's own settings (brightness, exposure, focus)",
    keywords: "webcam settings exposure focus white balance driver properties",
    steps: ["Open **Camera** in the tool rail.", "Click **Webcam settings**.", "Change exposure or focus in the window that opens, then close it."],
    related: ["picture-color"],
  },
  {
    id: "camera-zoom",
    title: "Zoom in and move my picture",
    keywords: "zoom in closer move picture center pan left right up down",
    steps: ["Open **Camera** in the tool rail.", "Move **Zoom** to come closer.", "Move **Left / right** and **Up / down** to centre yourself."],
    related: ["crop"],
  },
  {
    id: "camera-shape",
    title: "Change the frame shape (Full, Rounded, Circle)",
    keywords: "frame shape round rounded circle full corners",
    steps: ["Open **Camera** in the tool rail.", "Under **Frame shape**, pick **Full**, **Rounded** or **Circle**."],
  },
  {
    id: "camera-quality",
    title: "Webcam quality and frames per second",
    keywords: "webcam quality resolution hd 720 1080 frames per second fps",
    steps: ["Open **Camera** in the tool rail.", "Pick a **Webcam quality**.", "Move **Frames per second** to 30 for smooth video or lower for a slow computer."],
    related: ["keep-30", "slow-in-class"],
  },
  {
    id: "crop",
    title: "Crop my picture: cut away edges I do not want",
    keywords: "crop cut edges trim box",
    steps: [
      "Open **Camera** in the tool rail.",
      "Click **Crop: draw a box** and drag a box on the picture.",
      "Drag the handles, then click **Done**.",
      "Click **Reset crop** to see everything again.",
    ],
    related: ["camera-zoom"],
  },
  {
    id: "picture-color",
    title: "Make my picture brighter, or change its contrast and color",
    keywords: "brighter dark brightness contrast colour strength saturation pale",
    steps: ["Open **Camera** in the tool rail.", "Under **Picture color**, move **Brightness**, **Contrast** or **Color strength**."],
    related: ["webcam-settings", "keep-30"],
  },
];

const MY_LOOKS: Entry[] = [
  {
    id: "looks-save",
    title: "Save a look",
    keywords: "save look preset setup favourite store settings",
    steps: [
      "Set your picture up as you like: background, props, banner.",
      "Click **Save this look** in **My Looks** along the bottom of the window.",
      "The look's picture appears in the row. Double-click the name under it to give the look a name.",
    ],
    related: ["looks-use", "looks-freeze"],
    video: "looks-save-video.webp",
  },
  {
    id: "looks-freeze",
    title: "Freeze on a picture of me and mute (sneeze, cough, someone at the door)",
    keywords: "freeze still picture mute sneeze cough door emergency f9 quick",
    steps: [
      "Save a look once (see \"Save a look\").",
      "Click its picture in **My Looks**, or press **F9**: students see the still and your microphone mutes.",
      "Click the look again, press **F9** or click **Resume** to go live.",
    ],
    related: ["pause-or-freeze", "mute"],
  },
  {
    id: "mini-bar",
    title: "The mini bar: the class buttons on the side of the screen (F8)",
    keywords: "mini bar small side screen f8 buttons float",
    steps: [
      "Click **Bar** at the top of the window, or press **F8**.",
      "A small bar of class buttons opens at the side of the screen.",
      "Press **F8** again to close it.",
    ],
    related: ["keep-on-top"],
  },
  {
    id: "looks-use",
    title: "Change a look's picture, use its setup, rename or delete it",
    keywords: "look rename delete change picture use setup",
    steps: [
      "Point at a look in **My Looks** along the bottom of the window.",
      "Click **Use this setup** to put its background, props and banner back on the live picture.",
      "Right-click its picture to choose a new one, double-click its name to rename it, or click **×** to delete it.",
    ],
    related: ["looks-save"],
  },
];

const chooseIn = (app: string, where: string[]): string[] => [
  "Keep Brindlemoss Cam open.",
  ...where,
  `Choose **Brindlemoss Cam** as the camera. The pill here turns to **Live in class**.`,
  `If it is missing, close ${app} completely and open it again.`,
];

const CLASS_APPS: Entry[] = [
  {
    id: "class-zoom",
    title: "Zoom: choose Brindlemoss Cam as your camera",
    keywords: "zoom meeting video settings camera choose select",
    steps: chooseIn("Zoom", ["In Zoom, click the small arrow beside **Start Video** (or open Settings, **Video**)."]),
    related: ["not-in-list", "mirror-class-app", "class-app-effects"],
  },
  {
    id: "class-teams",
    title: "Microsoft Teams: choose Brindlemoss Cam as your camera",
    keywords: "teams microsoft device settings camera choose select",
    steps: chooseIn("Teams", ["In Teams, open **Settings**, then **Devices** (or **Device settings** in a meeting)."]),
    related: ["not-in-list", "class-app-effects"],
  },
  {
    id: "class-meet",
    title: "Google Meet: choose Brindlemoss Cam as your camera",
    keywords: "google meet browser chrome camera choose select settings",
    steps: chooseIn("the browser", ["In Meet, click the three dots, **Settings**, then **Video**."]),
    related: ["not-in-list"],
  },
  {
    id: "class-messenger",
    title: "Facebook Messenger (in your browser): choose Brindlemoss Cam",
    keywords: "facebook messenger browser video call camera",
    steps: chooseIn("the browser", ["In a Messenger video call, open the settings (gear) and look for **Camera**."]),
    related: ["class-websites"],
  },
  {
    id: "class-classin",
    title: "ClassIn: choose Brindlemoss Cam as your camera",
    keywords: "classin class in device camera choose",
    steps: chooseIn("ClassIn", ["In ClassIn, open the device check or **Settings** and find **Camera**."]),
    related: ["classin-choose"],
  },
  {
    id: "class-websites",
    title: "LingoAce and other class websites: choose Brindlemoss Cam",
    keywords: "lingoace website browser online teaching platform vipkid chrome edge allow",
    steps: chooseIn("the browser", [
      "On the class website, open its device or camera test.",
      "If the browser asks, click **Allow** for the camera.",
    ]),
    related: ["class-meet", "classin-choose"],
  },
  {
    id: "classin-choose",
    title: "Any class app: choose Brindlemoss Cam",
    keywords: "any class app choose select camera video settings device other program",
    steps: [
      "Keep Brindlemoss Cam open.",
      "In your class app, open its video, camera or device settings.",
      "Choose **Brindlemoss Cam** from the camera list.",
      "The pill here turns to **Live in class**.",
    ],
    tip: "The class app must not use your webcam itself: choose Brindlemoss Cam there.",
    related: ["not-in-list", "class-app-mic"],
    video: "classin-choose-video.webp",
  },
  {
    id: "class-app-mic",
    title: "Students can't hear me (choose my microphone in the class app)",
    keywords: "students cant hear me no sound voice microphone class app audio speaker",
    steps: [
      "Brindlemoss Cam sends only the picture: your voice goes through the class app.",
      "In the class app's audio settings, choose your real microphone.",
      "Check that **Mute** here does not say **Mic muted**.",
    ],
    related: ["mic-muted", "mute"],
  },
  {
    id: "mirror-class-app",
    title: "My picture looks backwards in my class app",
    keywords: "backwards mirror class app preview reversed students see",
    steps: [
      "Many class apps mirror only your own preview; students see you the right way.",
      "To check, hold up some writing: it reads correctly in this window's picture.",
      "To turn it, use **Mirror / Flip** here, or switch off mirroring in the class app's video settings.",
    ],
    related: ["flip"],
  },
  {
    id: "class-app-effects",
    title: "Turn off the class app's own background and filters",
    keywords: "class app own background filters effects turn off touch up appearance twice",
    steps: [
      "In your class app, open its video settings.",
      "Set its background to **None** and switch off its filters and touch-up.",
      "Use Brindlemoss Cam's **Background** instead: the two together fight each other.",
    ],
    related: ["class-zoom"],
  },
  {
    id: "class-voov",
    title: "VooV Meeting: choose Brindlemoss Cam as your camera",
    keywords: "voov tencent meeting camera choose",
    steps: chooseIn("VooV Meeting", ["In VooV Meeting, open **Settings**, then **Video**."]),
    related: ["classin-choose"],
  },
];

const SETTINGS_AND_HELP: Entry[] = [
  {
    id: "save-backup",
    title: "Save and back up my settings",
    keywords: "save backup settings file export keep safe",
    steps: [
      "Open **Settings** in the tool rail.",
      "Under **Save and back up**, click the button to save your settings to a file.",
      "Keep the file somewhere safe, like a USB stick.",
    ],
    related: ["restore-settings", "backup-my-things"],
  },
  {
    id: "restore-settings",
    title: "Bring my settings to a new computer",
    keywords: "restore load settings new computer move import file",
    steps: ["Install Brindlemoss Cam on the new computer.", "Open **Settings** in the tool rail.", "Click **Load my settings** and choose your saved file."],
    related: ["save-backup"],
  },
  {
    id: "mic-muted",
    title: "My microphone is muted",
    keywords: "microphone muted in windows switch on cant unmute",
    steps: [
      "Click **Mic muted** under the picture to switch your microphone on.",
      "If a note says **Muted in Windows**, click **Switch it on**.",
      "Still muted? Check the mute switch on your headset or laptop keyboard.",
    ],
    related: ["mute", "class-app-mic"],
  },
  {
    id: "blurry",
    title: "My picture is blurry after I step away and come back",
    keywords: "blurry fuzzy after step away come back focus soft",
    steps: ["Sit still for a few seconds: the webcam focuses again.", "Open **Camera**, **Webcam settings** and set the focus by hand if it keeps happening."],
    related: ["webcam-settings"],
  },
  {
    id: "start-windows",
    title: "Start with Windows",
    keywords: "start windows automatically login boot open startup",
    steps: ["Open **Settings** in the tool rail.", "Switch **Start with Windows** on.", "Brindlemoss Cam now waits quietly near the clock after you sign in."],
  },
  {
    id: "updates",
    title: "Check for updates",
    keywords: "update new version upgrade latest check",
    steps: ["Open **Settings** in the tool rail.", "Click **Check for updates**.", "When an update is ready, click **Restart now**, or **Later** to install it after class."],
  },
  {
    id: "keep-on-top",
    title: "Keep this window on top of your class app",
    keywords: "keep on top float over always visible front",
    steps: ["Click **On top** at the top of the window.", "Or open **Settings** and switch **Keep this window on top** on."],
    related: ["mini-bar"],
  },
  {
    id: "keep-30",
    title: "My video is slow (24 fps) or my picture is too dark",
    keywords: "slow 24 fps 30 dark low light frames per second",
    steps: [
      "Open **Settings** in the tool rail.",
      "Switch **Keep 30 pictures a second** on: the webcam stops slowing down in low light.",
      "If the picture is then too dark, add light in front of you or raise **Brightness** in **Camera**.",
    ],
    related: ["picture-color", "slow-in-class"],
  },
  {
    id: "steady-colors",
    title: "Make the edge around me steadier (Steady colors)",
    keywords: "steady colors flicker edge jumping changing",
    steps: ["Open **Settings** in the tool rail.", "Switch **Steady colors** on: the webcam keeps its colours from jumping, so the edge stays calm."],
    related: ["auto-edges"],
  },
  {
    id: "look-better",
    title: "Look better: soften my skin a little",
    keywords: "look better soften skin beauty smooth touch up",
    steps: ["Open **Settings** in the tool rail.", "Switch **Look better** on.", "Move **Look better: strength** until you like it."],
  },
  {
    id: "light-recording",
    title: "Light recording: easier on a slower computer",
    keywords: "light recording slow computer smaller video lag",
    steps: ["Open **Settings** in the tool rail.", "Switch **Light recording** on: videos are a little smaller and easier to make."],
    related: ["steady-recording"],
  },
  {
    id: "finger-fix",
    title: "Finger fix: keep all five fingers in the picture (experimental)",
    keywords: "finger fix hand fingers disappear cut off experimental",
    steps: ["Open **Settings** in the tool rail.", "Switch **Finger fix (experimental)** on.", "Hold up your hand: fingers stay in the picture."],
  },
  {
    id: "picture-quality",
    title: "Picture quality: Auto, Fast, Balanced or Best",
    keywords: "picture quality auto fast balanced best cutout speed",
    steps: [
      "Open **Settings** in the tool rail.",
      "Under **Picture quality**, pick **Auto** to let the computer choose.",
      "Pick **Fast** for a slow computer, **Best** for the finest edge.",
    ],
    related: ["slow-in-class", "clean-cutout"],
  },
  {
    id: "cutout-engine-openvino",
    title: "Try a different cut-out engine (OpenVINO)",
    keywords: "cut out engine openvino intel processor graphics chip",
    steps: [
      "Open **Settings** in the tool rail.",
      "Under **Cut-out engine**, pick **OpenVINO processor** or **OpenVINO graphics**.",
      "Restart when asked. Pick **Auto** to go back.",
    ],
    related: ["picture-quality"],
  },
  {
    id: "report",
    title: "Report a problem",
    keywords: "report problem bug feedback help contact support broken",
    steps: ["Open **Settings** in the tool rail.", "Click **Report a problem**.", "Write what happened; the camera log goes with it."],
    related: ["camera-log"],
  },
  {
    id: "camera-log",
    title: "Open the camera log",
    keywords: "log file camera log folder diagnostics",
    steps: ["Open **Settings** in the tool rail.", "Click **Open the log folder**."],
    related: ["report"],
  },
  {
    id: "close-quit",
    title: "Close the window or quit",
    keywords: "close quit exit shut down end window stop",
    steps: [
      "Closing the window keeps Brindlemoss Cam running near the clock.",
      "To quit, open **Settings** and click **Quit**, or right-click the icon near the clock.",
    ],
    tip: 'After quitting, class apps show a calm "Camera paused" picture.',
  },
  {
    id: "quick-links",
    title: "Open Reports or the Timer",
    keywords: "reports timer generator quick links open window",
    steps: [
      "Click **Reports** under the picture to open the report writer in its own window.",
      "Open the Timer window from the Brindlemoss Cam icon near the clock.",
    ],
    related: ["clock-timer"],
  },
  {
    id: "slow-in-class",
    title: "My picture is slow or choppy in class",
    keywords: "slow choppy lag stutter freezing jerky class internet",
    steps: [
      "Under **Background**, pick **Off** or a green screen: they are much lighter than **Automatic** or **Blur my room**.",
      "Open **Settings** and set **Picture quality** to **Fast**.",
      "Close other programs and browser tabs.",
      "Plug in your laptop's charger.",
    ],
    related: ["picture-quality", "keep-30"],
  },
];

const BY_SECTION: [string, Entry[]][] = [
  ["Getting started", GETTING_STARTED],
  ["Pause, snapshot and record", PAUSE_GROUP],
  ["Background", BACKGROUND],
  ["Green screen", GREEN_SCREEN],
  ["Props", PROPS],
  ["Packs", PACKS],
  ["Draw", DRAW],
  ["Banner", BANNER],
  ["Camera", CAMERA],
  ["My Looks", MY_LOOKS],
  ["Class apps", CLASS_APPS],
  ["Settings and help", SETTINGS_AND_HELP],
];

// Decides ties in the search.
const STORED_ORDER = (
  "class-zoom class-teams class-meet class-messenger class-classin class-websites classin-choose " +
  "not-in-list webcam-problem start-here find-help " +
  "pause pause-or-freeze pause-picture mute flip snapshot record record-voice record-mic steady-recording find-files " +
  "save-backup restore-settings " +
  "blur remove-room auto-edges clean-cutout background-pick background-own background-position background-off " +
  "gs-on gs-pick gs-modes gs-classic gs-hsl gs-yuv gs-edges gs-reset " +
  "props-add props-move props-search props-head props-shoulder props-body-parts props-folders props-order " +
  "props-move-folder props-own props-clear words-on-picture on-my-picture props-distortions props-masks mask-maker " +
  "mask-maker-character mask-maker-fix props-dinosaurs pack-add backup-my-things pack-remove draw draw-undo " +
  "banner-show banner-style banner-motion banner-packs " +
  "camera-choose webcam-settings camera-zoom camera-shape camera-quality " +
  "looks-save looks-freeze mini-bar looks-use " +
  "mic-muted blurry start-windows updates keep-on-top keep-30 steady-colors look-better blur-strength rewards crop " +
  "picture-color light-recording finger-fix clock-timer picture-quality cutout-engine-openvino report camera-log " +
  "close-quit quick-links class-app-mic mirror-class-app class-app-effects slow-in-class pictures-preview " +
  "avatar-choose avatar-not-following prop-too-big class-voov install holiday-bundles"
).split(" ");

const ALL: HelpArticle[] = BY_SECTION.flatMap(([section, entries]) => entries.map((e) => ({ ...e, section })));

/** Every article in the stored order. */
export const ARTICLES: HelpArticle[] = STORED_ORDER.map((id) => ALL.find((a) => a.id === id)!);

/** The sections in order, each with its article ids in their listed order. */
export const SECTIONS: { name: string; ids: string[] }[] = BY_SECTION.map(([name, entries]) => ({
  name,
  ids: entries.map((e) => e.id),
}));
