// Splash page: mounts the brand mark into #root once the document has been parsed
// (module scripts run after parsing). The mark travels inside this script as a data URL.
const mark =
  '<svg xmlns="http://www.w3.org/2000/svg" width="142" height="108" viewBox="0 0 142 108" fill="none">' +
  '<path d="M20 0H122A20 20 0 0 1 142 20V88A20 20 0 0 1 122 108H20A20 20 0 0 1 0 88V20A20 20 0 0 1 20 0Z" fill="#3A94FF"/>' +
  '<path d="M32 24H51L71 68L91 24H110L80 86H62Z" fill="white"/>' +
  "</svg>";

const logo = document.createElement("img");
logo.className = "logo";
logo.alt = "VESK Zarn";
logo.src = "data:image/svg+xml," + encodeURIComponent(mark);
document.getElementById("root").appendChild(logo);
