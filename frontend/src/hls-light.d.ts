// The light build has the same class as the full one, without subtitle, alternate-audio and DRM parts.
declare module "hls.js/light" {
  import Hls from "hls.js";
  export default Hls;
}
